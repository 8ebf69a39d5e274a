#pragma once

#include <string>

// The settings report of the defaults. The delay line ends before its closing parenthesis, so the
// parenthesis opens the angle line.
inline const std::string default_report =
    "\nRedPitaya settings:\n"
    "Data send via TCP\n"
    "Data encoded in 16 bits\n"
    "Decimation: 1 => true sampling rate: 125.000000\n"
    "Number of line per image: 64\n"
    "Number of point per line: 1024\n"
    "Delay: 0 point => 0.000000 us, or 0.000000 mm (c=1480m.s^{-1}\n"
    ")Angle of the sector of the image: 60\n"
    "TGC value at beggining of measurement: 0.196078 V, => 4.911765 dB (LO mode), => 16.911766 dB (HI mode)\n"
    "TGC value at end of measurement: 0.196078 V, => 4.911765 dB (LO mode), => 16.911766 dB (HI mode)\n"
    "RedPitaya send measured data\n"
    "RedPitaya is waiting start command\n";
