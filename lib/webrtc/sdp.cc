#include "lib/webrtc/sdp.h"
