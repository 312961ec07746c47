#pragma once

class Pellwick_Controller;
class VoiceMonitor;

// While `monitor` lives the voice engine's capture stays closed (the monitor has the microphone)
// and the user shows as muted; its deletion gives the capture back. For the web shell, which
// creates and deletes the monitor; both live on the GUI thread.
void holdCaptureWhileMonitoring(Pellwick_Controller& controller, VoiceMonitor& monitor);
