// Prop server framing: how one message travels on the prop server connection.
//
// A frame is an 8-byte `MsgHeader`, an optional 24-byte `MsgBaseRoute` and a body that is packed
// (zlib, byte substitution through the send table, rolling XOR mask). A body whose unpacked
// length plus header is above 8192 bytes leaves as subpacks of at most 6000 packed bytes, each
// ending in a 28-byte `MsgSubpackHeader`; the receiver joins them again. All integers are
// little-endian.
//
// The pieces: uuid.h (the identifier), frame.h (the frame records and `Message`), pack.h (body
// packing and the substitution tables), codec.h (Encode and the Decoder), buffers.h (the pools).
#pragma once

#include "clients/prop/buffers.h"
#include "clients/prop/codec.h"
#include "clients/prop/frame.h"
#include "clients/prop/pack.h"
#include "clients/prop/uuid.h"
