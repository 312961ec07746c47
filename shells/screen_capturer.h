#pragma once

class Screen_Capturer
{
public:
    enum CaptureMode
    {
        CaptureScreen = 0,
        CaptureWindow = 1,
    };
};
