// The one thread of the process that runs GTK. GTK is not thread-safe: every
// widget of the desktop backend is made, changed and destroyed here, while
// the windows of the UI layer keep living on the threads that made them.
//
// Rule: code on the GTK thread never waits for another thread that may call
// RunOnGtkThread (that would deadlock); it posts its news to the windows'
// own queues (PostMessageA) instead of sending them.
#pragma once

#include <functional>

// Starts the GTK thread on first call and initialises GTK on it
// (gtk_init_check); true when GTK reached a display. Later calls answer
// the first call's result.
bool StartGtkThread();

// True on the GTK thread.
bool IsGtkThread();

// Runs work on the GTK thread and waits until it has run. On the GTK thread
// itself it runs at once. Calling it before StartGtkThread succeeded is
// misuse (fatal).
void RunOnGtkThread(std::function<void()> work);

// Queues work for the GTK thread and returns at once; queued work runs in
// the order it was posted.
void PostToGtkThread(std::function<void()> work);
