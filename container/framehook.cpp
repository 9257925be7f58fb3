// The video hook list. Modules come from paths the user typed on the command line; a bare
// name is refused because dlopen would look it up along the library search path.
#include "container/framehook.h"

#include <dlfcn.h>

#include <cstring>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Loads modules with dlopen and keeps them in a singly linked list through which pictures are
// passed. Adding one resolves its entry points, configures it and appends it at the tail, so in
// the walk from the head each hook gets the picture as the earlier ones left it. The three public
// functions share first_hook without a lock, so calls to them must not overlap.
struct FrameHookEntry {
    void* ctx;                   // the module's own state from Configure
    FrameHookConfigureFn configure;
    FrameHookProcessFn process;
    FrameHookReleaseFn release;
    void* handle;                // from dlopen
    FrameHookEntry* next;
};

FrameHookEntry* first_hook = nullptr;

template <class Fn>
Fn lookup(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

int frame_hook_add(int argc, char* argv[]) {
    if (argc < 1 || !argv || !argv[0])
        return 2;
    if (!std::strchr(argv[0], '/')) {
        av_log(nullptr, 0, "%s: a video hook module is named by its path (e.g. ./%s)\n",
               argv[0], argv[0]);
        return -1;
    }
    void* handle = dlopen(argv[0], RTLD_NOW);
    if (!handle) {
        // dlerror clears the message it returns, so it is called once and kept.
        const char* why = dlerror();
        av_log(nullptr, 0, "%s\n", why ? why : argv[0]);
        return -1;
    }
    auto* hook = static_cast<FrameHookEntry*>(av_mallocz(sizeof(FrameHookEntry)));
    if (!hook) {
        dlclose(handle);
        return ERR_NO_MEMORY;
    }
    hook->handle = handle;
    hook->configure = lookup<FrameHookConfigureFn>(handle, "Configure");
    hook->process = lookup<FrameHookProcessFn>(handle, "Process");
    hook->release = lookup<FrameHookReleaseFn>(handle, "Release");

    int ret = 0;
    // Process is required, Configure only when arguments follow the path: without it argc 1 passes
    // and argc 2 is refused. ctx then stays null from av_mallocz.
    if (!hook->process) {
        av_log(nullptr, 0, "Failed to find Process entrypoint in %s\n", argv[0]);
        ret = ERR_NOT_FOUND;
    } else if (!hook->configure && argc > 1) {
        av_log(nullptr, 0, "Failed to find Configure entrypoint in %s\n", argv[0]);
        ret = ERR_NOT_FOUND;
    } else if (hook->configure && hook->configure(&hook->ctx, argc, argv) != 0) {
        av_log(nullptr, 0, "Failed to Configure %s\n", argv[0]);
        ret = ERR_INVALID_DATA;
    }
    if (ret < 0) {
        dlclose(handle);
        av_free(hook);
        return ret;
    }

    // link addresses the pointer to fill, so an empty list needs no special case.
    FrameHookEntry** link = &first_hook;
    while (*link)
        link = &(*link)->next;
    *link = hook;
    return 0;
}

void frame_hook_process(PicturePlanes* picture, int pix_fmt, int width, int height,
                        int64_t pts) {
    for (FrameHookEntry* h = first_hook; h; h = h->next)
        h->process(h->ctx, picture, pix_fmt, width, height, pts);
}

void frame_hook_release() {
    while (FrameHookEntry* h = first_hook) {
        first_hook = h->next;
        if (h->release)
            h->release(h->ctx);
        // Release is code inside the module, so unloading comes after it.
        dlclose(h->handle);
        av_free(h);
    }
}
