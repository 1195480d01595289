// Per-thread stack of talloc frames. A frame's destructor pops it together
// with every frame opened after it, so freeing an outer frame (even one
// whose inner frames were forgotten) leaves the stack consistent.
#include "smbd/talloc_stack.h"

#include <cstdlib>

#include "smbd/debug.h"
#include "smbd/util.h"

namespace {

struct Stack {
    TALLOC_CTX **frames = nullptr;
    int n = 0;
    int cap = 0;
    // At thread exit: frames still open belong to nobody any more.
    ~Stack()
    {
        while (n > 0) {
            TALLOC_CTX *top = frames[--n];
            talloc_set_destructor(top, nullptr);
            talloc_free(top);
        }
        free(frames);
    }
};

thread_local Stack t_stack;

int frame_destructor(void *frame)
{
    Stack &ts = t_stack;
    for (int i = ts.n - 1; i >= 0; --i) {
        if (ts.frames[i] != frame)
            continue;
        // Frames above this one go first, innermost first.
        while (ts.n - 1 > i) {
            TALLOC_CTX *top = ts.frames[--ts.n];
            talloc_set_destructor(top, nullptr);
            talloc_free(top);
        }
        ts.n = i;
        break;
    }
    return 0;
}

TALLOC_CTX *push(TALLOC_CTX *frame)
{
    if (frame == nullptr)
        return nullptr;
    Stack &ts = t_stack;
    if (ts.n == ts.cap) {
        int cap = ts.cap ? ts.cap * 2 : 16;
        auto *grown = static_cast<TALLOC_CTX **>(realloc(ts.frames, sizeof(TALLOC_CTX *) * cap));
        if (grown == nullptr) {
            talloc_free(frame);
            return nullptr;
        }
        ts.frames = grown;
        ts.cap = cap;
    }
    ts.frames[ts.n++] = frame;
    talloc_set_destructor(frame, frame_destructor);
    return frame;
}

} // namespace

extern "C" {

TALLOC_CTX *_talloc_stackframe(const char *location)
{
    TALLOC_CTX *frame = talloc_named_const(nullptr, 0, location);
    return push(frame);
}

TALLOC_CTX *_talloc_stackframe_pool(const char *location, size_t poolsize)
{
    TALLOC_CTX *frame = talloc_pool(nullptr, poolsize);
    if (frame != nullptr)
        talloc_set_name_const(frame, location);
    return push(frame);
}

TALLOC_CTX *_talloc_tos(const char *location)
{
    Stack &ts = t_stack;
    if (ts.n == 0) {
        DEBUGC(DBGC_SMBD, 0, ("no talloc stackframe at %s, leaking memory\n", location));
        TALLOC_CTX *frame = _talloc_stackframe(location);
        if (frame == nullptr)
            smb_panic("no memory for a talloc stackframe");
        return frame;
    }
    return ts.frames[ts.n - 1];
}

bool talloc_stackframe_exists(void) { return t_stack.n > 0; }

} // extern "C"
