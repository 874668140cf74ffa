#include "lib/webrtc/dtls.h"
