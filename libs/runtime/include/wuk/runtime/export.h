// What the runtime exports from libZulCocoaFramework.so (everything else is
// hidden): the runtime, its timers and events, the task frames and the
// panic helpers that programs linking the library call through its inline
// code. One runtime per process, so these must never be private copies.
#pragma once

#define WUK_RT_API __attribute__((visibility("default")))
