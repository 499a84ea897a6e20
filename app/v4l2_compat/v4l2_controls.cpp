// The control ioctls and control events.
#include "app/v4l2_compat/v4l2_device.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace v4l2_compat {
namespace {

// Controls the V4L2 interface shows another way: the standard through the STD ioctls.
bool ShownAsControl(const controls::Entry& entry) {
    // The match is on the entry's text name, so an entry renamed in the controls table would turn
    // up here as an ordinary control beside the STD ioctls.
    return std::strcmp(entry.name, "video_standard") != 0;
}

// Clamps first, then rounds to the nearest step counted from the minimum. With a range of 0 to 255
// and a step of 10, 14 gives 10 and 15 gives 20; 255 would round up to 260, so the last min brings
// it back to 255. The sums are done in 64 bits so that adding half a step near the ends of the
// range cannot overflow.
LONG StepRounded(const control_map::Control& control, std::int64_t value) {
    value = std::clamp<std::int64_t>(value, control.minimum, control.maximum);
    // A step of zero or less would divide by zero or run backwards below; it counts as 1.
    const std::int64_t step = control.step > 0 ? control.step : 1;
    value = control.minimum + (value - control.minimum + step / 2) / step * step;
    return static_cast<LONG>(std::min<std::int64_t>(value, control.maximum));
}

}  // namespace

// Appends to controls_ without clearing it, so the list must be empty on entry; Attach empties it
// when a first open fails after this point. The published order is kept, and QueryExtControl's
// walk depends on it.
void V4l2Device::LoadControls() {
    for (const control_map::Control& control : control_map::Published(*session_->Device())) {
        if (ShownAsControl(*control.entry)) {
            controls_.push_back(control);
        }
    }
}

// Applies the choice's assignments in order and stops at the first that fails. Those before it
// stay set on the device, so the caller has to drop the session, as Attach does, rather than carry
// on with it.
bool V4l2Device::SetChosenControls(std::string* error) {
    if (choice_.controls.empty()) {
        return true;
    }
    const std::vector<controls::Control> published = controls::List(*session_->Device());
    for (const std::string& assignment : choice_.controls) {
        if (controls::SetFromText(*session_->Device(), published, assignment, error) != 0) {
            *error = "--set " + assignment + ": " + *error;
            return false;
        }
        // Checked by the set: a known name and a whole number in range.
        const size_t equals = assignment.find('=');
        // Remembered so that SetAgain can repeat it, just like a value set by ioctl. Base 0 reads
        // decimal, hex and octal text alike: "=0x10" is remembered as 16.
        RememberSet(controls::Find(assignment.substr(0, equals)),
                    static_cast<LONG>(std::strtol(assignment.c_str() + equals + 1, nullptr, 0)));
    }
    return true;
}

// Returns a pointer into controls_, which is good only until that list changes; null for an
// unknown id. The class control is not in the list, so callers test for V4L2_CID_USER_CLASS
// themselves.
const control_map::Control* V4l2Device::FindControl(std::uint32_t id) const {
    // The old way of reaching private controls: V4L2_CID_PRIVATE_BASE + n is the n-th of them.
    if (id >= V4L2_CID_PRIVATE_BASE && id < V4L2_CID_PRIVATE_BASE + controls_.size()) {
        // Counts down over the driver-private controls only: for base + 1, n is 1, the first
        // private one lowers it to 0 and the second is returned. The range test above uses the
        // size of the whole list, so an n beyond the last private control ends at the null below.
        std::uint32_t n = id - V4L2_CID_PRIVATE_BASE;
        for (const control_map::Control& control : controls_) {
            if (V4L2_CTRL_DRIVER_PRIV(control.id) && n-- == 0) {
                return &control;
            }
        }
        return nullptr;
    }
    for (const control_map::Control& control : controls_) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}

// Answers both a direct query and the enumeration by NEXT flags. A request with only NEXT_COMPOUND
// matches neither branch and ends in EINVAL, which tells the client that there are no compound
// controls.
int V4l2Device::QueryExtControl(v4l2_query_ext_ctrl* query) {
    const std::uint32_t flags =
        query->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const std::uint32_t id = query->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const control_map::Control* found = nullptr;
    bool userClass = false;
    if (flags == 0) {
        found = FindControl(id);
        userClass = id == V4L2_CID_USER_CLASS && !controls_.empty();
    } else if ((flags & V4L2_CTRL_FLAG_NEXT_CTRL) != 0) {
        // The class control comes first, then the controls by id; none is compound.
        if (id < V4L2_CID_USER_CLASS && !controls_.empty()) {
            userClass = true;
        } else {
            // The first greater id is the next control only while controls_ runs in ascending id
            // order. Passing the last id finds nothing, and the EINVAL that follows ends the
            // client's loop.
            for (const control_map::Control& control : controls_) {
                if (control.id > id) {
                    found = &control;
                    break;
                }
            }
        }
    }
    if (found == nullptr && !userClass) {
        return -EINVAL;
    }
    // The id and flags were copied out above, since this wipes the request along with its reserved
    // fields.
    std::memset(query, 0, sizeof(*query));
    query->elem_size = sizeof(std::int32_t);
    query->elems = 1;
    if (userClass) {
        query->id = V4L2_CID_USER_CLASS;
        query->type = V4L2_CTRL_TYPE_CTRL_CLASS;
        std::snprintf(query->name, sizeof(query->name), "User Controls");
        // Both flags together mark a heading that can be neither read nor written; GetControl and
        // SetControl answer EACCES for it accordingly.
        query->flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
        query->elem_size = 0;
        return 0;
    }
    // A client that asked by the old private number gets that number back, not the control's real
    // id; an enumeration gets the real id, which it needs to ask for the next one.
    query->id = id >= V4L2_CID_PRIVATE_BASE && flags == 0 ? id : found->id;
    query->type = V4L2_CTRL_TYPE_INTEGER;
    std::snprintf(query->name, sizeof(query->name), "%s", found->name);
    query->minimum = found->minimum;
    query->maximum = found->maximum;
    query->step = static_cast<std::uint64_t>(found->step);
    query->default_value = found->defaultValue;
    query->flags = (found->readOnly ? V4L2_CTRL_FLAG_READ_ONLY : 0) |
                   (found->writeOnly ? V4L2_CTRL_FLAG_WRITE_ONLY : 0);
    return 0;
}

// The older query is the extended one narrowed to 32-bit fields, so both list the same controls in
// the same order.
int V4l2Device::QueryControl(v4l2_queryctrl* query) {
    v4l2_query_ext_ctrl ext{};
    ext.id = query->id;
    const std::uint32_t asked = query->id;
    if (const int error = QueryExtControl(&ext); error != 0) {
        return error;
    }
    std::memset(query, 0, sizeof(*query));
    query->id = ext.id;
    query->type = ext.type;
    std::memcpy(query->name, ext.name, sizeof(query->name));
    query->name[sizeof(query->name) - 1] = '\0';
    query->minimum = static_cast<std::int32_t>(ext.minimum);
    query->maximum = static_cast<std::int32_t>(ext.maximum);
    query->step = static_cast<std::int32_t>(ext.step);
    query->default_value = static_cast<std::int32_t>(ext.default_value);
    query->flags = ext.flags;
    // The NEXT_CTRL bit alone makes an id greater than the private base, so it has to be ruled out
    // here; otherwise an enumeration would get its own flagged number back and never move on.
    if (asked >= V4L2_CID_PRIVATE_BASE && (asked & V4L2_CTRL_FLAG_NEXT_CTRL) == 0) {
        query->id = asked;
    }
    return 0;
}

int V4l2Device::GetControl(v4l2_control* control) {
    if (control->id == V4L2_CID_USER_CLASS && !controls_.empty()) {
        return -EACCES;
    }
    const control_map::Control* found = FindControl(control->id);
    if (found == nullptr) {
        return -EINVAL;
    }
    if (found->writeOnly) {
        return -EACCES;
    }
    LONG value = 0;
    if (!NT_SUCCESS(controls::Get(*session_->Device(), *found->entry, &value))) {
        return -EIO;
    }
    control->value = value;
    return 0;
}

// Checks run from the cheapest to the one that touches the camera: known id, writable, priority,
// then the set itself. The value is remembered and announced only after the camera took it.
int V4l2Device::SetControl(OpenFile* file, v4l2_control* control) {
    if (control->id == V4L2_CID_USER_CLASS && !controls_.empty()) {
        return -EACCES;
    }
    const control_map::Control* found = FindControl(control->id);
    if (found == nullptr) {
        return -EINVAL;
    }
    if (found->readOnly) {
        return -EACCES;
    }
    if (const int error = CheckPriority(file); error != 0) {
        return error;
    }
    const LONG value = StepRounded(*found, control->value);
    if (!NT_SUCCESS(controls::Set(*session_->Device(), *found->entry, value))) {
        return -EIO;
    }
    // The client reads back the value really used, after clamping and rounding.
    control->value = value;
    RememberSet(found->entry, value);
    ControlChanged(file, *found, value);
    return 0;
}

// Serves get, set and try in two passes. An error_idx equal to the count means that the call
// failed before any control was touched; a smaller one names the control at fault.
int V4l2Device::ExtControls(OpenFile* file, unsigned long request, v4l2_ext_controls* list) {
    const bool get = request == VIDIOC_G_EXT_CTRLS;
    const bool set = request == VIDIOC_S_EXT_CTRLS;
    const std::uint32_t which = list->which;
    const bool defaults = which == V4L2_CTRL_WHICH_DEF_VAL;
    if (which != V4L2_CTRL_WHICH_CUR_VAL && !defaults && which != V4L2_CTRL_CLASS_USER) {
        list->error_idx = list->count;
        return -EINVAL;
    }
    // Defaults can only be read, so a set or a try of them is refused.
    if (defaults && !get) {
        list->error_idx = list->count;
        return -EINVAL;
    }
    if (list->count == 0) {
        return 0;
    }
    // A null array is told apart from an oversized one by the error code. The bound also limits
    // how long one call can hold the device's lock.
    if (list->controls == nullptr || list->count > 1024) {
        list->error_idx = list->count;
        return list->controls == nullptr ? -EFAULT : -EINVAL;
    }
    // Every control is checked before any is got or set.
    for (std::uint32_t i = 0; i < list->count; ++i) {
        v4l2_ext_control& item = list->controls[i];
        const control_map::Control* found = FindControl(item.id);
        int error = 0;
        if (found == nullptr) {
            // The class control exists but has no value, hence EACCES; an id that is not there at
            // all is EINVAL.
            error = item.id == V4L2_CID_USER_CLASS && !controls_.empty() ? -EACCES : -EINVAL;
        } else if (get && found->writeOnly && !defaults) {
            // The default of a write-only control may still be read, as it comes from the table
            // and not from the camera.
            error = -EACCES;
        } else if (!get && found->readOnly) {
            error = -EACCES;
        }
        if (error != 0) {
            // A try names the control; a get or set names none (it did not begin).
            list->error_idx = request == VIDIOC_TRY_EXT_CTRLS ? i : list->count;
            return error;
        }
    }
    if (set) {
        if (const int error = CheckPriority(file); error != 0) {
            list->error_idx = list->count;
            return error;
        }
    }
    // A failure here does not undo the earlier items: if the set of item 2 fails, items 0 and 1
    // keep their new values and error_idx is 2.
    for (std::uint32_t i = 0; i < list->count; ++i) {
        v4l2_ext_control& item = list->controls[i];
        const control_map::Control* found = FindControl(item.id);
        if (get) {
            LONG value = found->defaultValue;
            if (!defaults &&
                !NT_SUCCESS(controls::Get(*session_->Device(), *found->entry, &value))) {
                list->error_idx = i;
                return -EIO;
            }
            item.value = value;
            continue;
        }
        // A try stops after this line: it hands back the value a set would use and leaves the
        // camera alone.
        item.value = StepRounded(*found, item.value);
        if (set) {
            if (!NT_SUCCESS(controls::Set(*session_->Device(), *found->entry, item.value))) {
                list->error_idx = i;
                return -EIO;
            }
            RememberSet(found->entry, item.value);
            ControlChanged(file, *found, item.value);
        }
    }
    return 0;
}

int V4l2Device::Subscribe(OpenFile* file, unsigned long request,
                          v4l2_event_subscription* subscription) {
    if (request == VIDIOC_UNSUBSCRIBE_EVENT) {
        if (subscription->type == V4L2_EVENT_ALL) {
            file->subscriptions.clear();
        } else {
            file->subscriptions.erase(subscription->id);
        }
        return 0;
    }
    if (subscription->type != V4L2_EVENT_CTRL) {
        return -EINVAL;
    }
    const bool userClass = subscription->id == V4L2_CID_USER_CLASS && !controls_.empty();
    const control_map::Control* control = FindControl(subscription->id);
    if (control == nullptr && !userClass) {
        return -EINVAL;
    }
    // Subscribing again to the same id replaces its flags and does not add a second subscription.
    file->subscriptions[subscription->id] = subscription->flags;
    if (control != nullptr && (subscription->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) != 0) {
        LONG value = 0;
        // When the value cannot be read the subscription still stands, only without its initial
        // event.
        if (NT_SUCCESS(controls::Get(*session_->Device(), *control->entry, &value))) {
            QueueControlEvent(file, *control, value,
                              V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS);
        }
    }
    return 0;
}

void V4l2Device::QueueControlEvent(OpenFile* file, const control_map::Control& control, LONG value,
                                   std::uint32_t changes) {
    // A bounded queue: a client that never dequeues loses the oldest.
    constexpr size_t kMaxEvents = 64;
    v4l2_event event{};
    event.type = V4L2_EVENT_CTRL;
    event.id = control.id;
    event.u.ctrl.changes = changes;
    event.u.ctrl.type = V4L2_CTRL_TYPE_INTEGER;
    event.u.ctrl.value = value;
    event.u.ctrl.minimum = control.minimum;
    event.u.ctrl.maximum = control.maximum;
    event.u.ctrl.step = control.step;
    event.u.ctrl.default_value = control.defaultValue;
    // Numbers run on even when events are dropped, so a client can see the gap: with 64 waiting, a
    // 65th pushes out number 0 and the next one read is number 1.
    event.sequence = file->eventSequence++;
    clock_gettime(CLOCK_MONOTONIC, &event.timestamp);
    if (file->events.size() >= kMaxEvents) {
        file->events.pop_front();
    }
    file->events.push_back(event);
    // Every open waits on the one condition, so all waiters are woken and each looks at its own
    // queue again.
    eventQueued_.notify_all();
}

// Replays the remembered values in the order they were last set. Results are ignored: one refused
// value does not keep the rest from being tried.
void V4l2Device::SetAgain() {
    for (const auto& [entry, value] : setValues_) {
        controls::Set(*session_->Device(), *entry, value);
    }
}

// Keeps one value for an entry, at the end of the list. After A=1, B=2, A=3 the list holds B=2,
// A=3, so a replay ends on the latest set. Entries are matched by address.
void V4l2Device::RememberSet(const controls::Entry* entry, LONG value) {
    setValues_.erase(std::remove_if(setValues_.begin(), setValues_.end(),
                                    [entry](const auto& set) { return set.first == entry; }),
                     setValues_.end());
    setValues_.emplace_back(entry, value);
}

// Tells each open that subscribed to the control. The open that made the change is passed over
// unless it asked for feedback, so that a client does not react to its own set.
void V4l2Device::ControlChanged(const OpenFile* setter, const control_map::Control& control,
                                LONG value) {
    for (OpenFile* file : files_) {
        const auto found = file->subscriptions.find(control.id);
        if (found == file->subscriptions.end() ||
            (file == setter && (found->second & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK) == 0)) {
            continue;
        }
        QueueControlEvent(file, control, value, V4L2_EVENT_CTRL_CH_VALUE);
    }
}

int V4l2Device::DequeueEvent(OpenFile* file, v4l2_event* event, bool nonBlocking) {
    // A blocking open waits for an event while it is subscribed to any (the caller holds the
    // lock once; the wait lets it go).
    while (file->events.empty()) {
        // Tested again after each wake. Detach marks the open and notifies, which is what ends the
        // wait of a thread whose descriptor is closed meanwhile.
        if (nonBlocking || file->subscriptions.empty() || file->detached) {
            return -ENOENT;
        }
        eventQueued_.wait(mutex_);
    }
    *event = file->events.front();
    file->events.pop_front();
    // Counted after the removal: with three events waiting, the first one read reports 2 still
    // pending.
    event->pending = static_cast<std::uint32_t>(file->events.size());
    return 0;
}

// Takes the lock itself, being called from outside Ioctl, whose handlers already run under it.
bool V4l2Device::EventPending(OpenFile* file) {
    std::lock_guard lock(mutex_);
    return !file->events.empty();
}

}  // namespace v4l2_compat
