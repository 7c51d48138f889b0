// The Telvane H.323 stack: endpoint, connections, capabilities, codecs and RTP.
#pragma once

#include "telvane/callsignal.h"
#include "telvane/capability.h"
#include "telvane/channel.h"
#include "telvane/codec.h"
#include "telvane/connection.h"
#include "telvane/endpoint.h"
#include "telvane/q931.h"
#include "telvane/rtp.h"
#include "telvane/transport.h"
