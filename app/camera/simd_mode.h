// Which of the driver's decoding paths a session uses.
#pragma once

enum class SimdMode { kAuto, kOn, kOff };
