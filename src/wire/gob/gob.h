// The self-describing binary encoding of the remote calls and the report
// files, compatible byte for byte with Go's encoding/gob.
//
//   types.h    how C++ types travel; declaring records (GOB_RECORD)
//   value.h    interface values (gob::Any) and run-time values
//   encoder.h  writing a stream
//   decoder.h  reading a stream, with every length and count bounded
#pragma once

#include "wire/gob/decoder.h"
#include "wire/gob/encoder.h"
#include "wire/gob/types.h"
#include "wire/gob/value.h"
