#include "lib/webrtc/srtp.h"
