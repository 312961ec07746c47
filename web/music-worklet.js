// Audio worklet of the music capture: turns what reaches its input into 20 ms frames of
// 48 kHz interleaved stereo signed 16-bit PCM (3840 bytes) and posts each to the main thread.
// The context normally runs at 48 kHz; any other rate is converted here by linear interpolation.
class OrvPcmCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frame = new Int16Array(1920);
    this.filled = 0;
    this.on = false;
    this.step = sampleRate / 48000;
    this.phase = 0;
    this.last = [0, 0];
    this.port.onmessage = (event) => {
      this.on = !!(event.data && event.data.capture);
      if (!this.on) this.filled = 0;
    };
  }

  push(left, right) {
    const clamp = (value) => Math.max(-32768, Math.min(32767, Math.round(value * 32767)));
    this.frame[this.filled * 2] = clamp(left);
    this.frame[this.filled * 2 + 1] = clamp(right);
    if (++this.filled === 960) {
      const out = this.frame;
      this.port.postMessage(out.buffer, [out.buffer]);
      this.frame = new Int16Array(1920);
      this.filled = 0;
    }
  }

  process(inputs) {
    const input = inputs[0];
    if (!this.on || !input || input.length === 0) return true;
    const left = input[0];
    const right = input.length > 1 ? input[1] : input[0];
    if (this.step === 1) {
      for (let i = 0; i < left.length; i++) this.push(left[i], right[i]);
      return true;
    }
    // Resampling: walk the output grid across this block, interpolating from the previous sample.
    for (let i = 0; i < left.length; i++) {
      while (this.phase <= 1) {
        const t = this.phase;
        this.push(this.last[0] + (left[i] - this.last[0]) * t, this.last[1] + (right[i] - this.last[1]) * t);
        this.phase += this.step;
      }
      this.phase -= 1;
      this.last = [left[i], right[i]];
    }
    return true;
  }
}

registerProcessor('orv-pcm-capture', OrvPcmCapture);
