// Watching the drop-in folders for changes, and a folder not there yet for its arrival. It
// reads no folder and loads nothing: the service reloads, after gathering the changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-event.h>

#include "sd_handles.h"

struct Watches;

// One inotify watch; child is the name that matters in the watched folder ("" for any
// descriptor file, when the folder itself is watched).
struct Watch {
    Watches *watches;
    std::string child;
    SdEventSourcePtr source;
};

// The watches of every folder; changed(userdata) is called for each change that matters.
struct Watches {
    void (*changed)(void *userdata) = nullptr;
    void *userdata = nullptr;
    std::vector<std::unique_ptr<Watch>> each;
};

// Watches every folder anew; the new watches are in place before the old ones go, so that no
// change goes unseen. A folder that cannot be watched is logged and left out.
void arm_watches(Watches *watches, sd_event *event, const std::vector<std::string> &folders);
