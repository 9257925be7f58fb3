#pragma once
// Video hooks: shared objects loaded at run time that may change every decoded picture.
// A module exports "Process" and optionally "Configure" and "Release":
//   int  Configure(void** ctxp, int argc, char* argv[]);   non-zero refuses the arguments
//   void Process(void* ctx, PicturePlanes* picture, int pix_fmt, int width, int height,
//                int64_t pts);
//   void Release(void* ctx);
#include <cstdint>

#include "codec/pixfmt.h"

using FrameHookConfigureFn = int (*)(void** ctxp, int argc, char* argv[]);
using FrameHookProcessFn = void (*)(void* ctx, PicturePlanes* picture, int pix_fmt, int width,
                                    int height, int64_t pts);
using FrameHookReleaseFn = void (*)(void* ctx);

// Loads the module argv[0] and configures it with all of argv. Only a path is accepted (a
// name containing '/'), so no library search path is ever consulted. Returns
//   0 the hook was appended;  2 argc < 1;
//   -1 the name is not a path or the module cannot be loaded (logged);
//   -2 an entry point is missing (logged);  -22 Configure refused the arguments (logged).
int frame_hook_add(int argc, char* argv[]);
// Runs every hook's Process on the picture, in the order they were added.
void frame_hook_process(PicturePlanes* picture, int pix_fmt, int width, int height,
                        int64_t pts);
// Calls every Release, unloads the modules and empties the list.
void frame_hook_release();
