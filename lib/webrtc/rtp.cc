#include "lib/webrtc/rtp.h"
