// What a text stream's return values leave out: the platform's code of a
// failure, for callers that report it.
#pragma once

#include "platform/zav.h"
#include "runtime/text_stream.h"

// The code of the stream's first failed read or write, rc_ok while none.
ReturnCode text_status(const TextStream* stream);
// As text_close; *rc receives the code of a failure of the last write or
// of the close itself, rc_ok after success.
bool text_close_status(TextStream* stream, ReturnCode* rc);
// Closes every stream still open, as the runtime does when the process ends.
void text_close_all();
