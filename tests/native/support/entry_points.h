// The library's exported functions as the VM sees them: the entry points as
// javac -h declares them from the Java classes, and the two error functions
// as the library declares them.
#pragma once

#include "orvant_unix_USInputStream.h"
#include "orvant_unix_USOutputStream.h"
#include "orvant_unix_UnixServerSocket.h"
#include "orvant_unix_UnixSocket.h"
#include "tarvel.h"
