// The GTK thread: initialises GTK, then runs its main loop for good. Work
// from other threads reaches it through one queue drained by an idle
// callback, so that it runs in the order it was posted.
#include "platform/ui/gtk/gtkthread.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ui/window.h"

namespace {

struct GtkThreadT {
  std::mutex lock;  // guards everything below
  std::condition_variable started;
  bool starting = false;
  bool ready = false;  // the thread has tried gtk_init_check
  bool usable = false;
  std::thread::id id;
  std::deque<std::function<void()>> work;
  bool drainScheduled = false;
};

GtkThreadT& Thread() {
  static GtkThreadT* thread = new GtkThreadT;  // the thread outlives every static
  return *thread;
}

gboolean DrainWork(gpointer) {
  GtkThreadT& thread = Thread();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> guard(thread.lock);
    batch.swap(thread.work);
    thread.drainScheduled = false;
  }
  for (std::function<void()>& work : batch) work();
  return G_SOURCE_REMOVE;
}

void RunGtkThread() {
  GtkThreadT& thread = Thread();
  // No program name or arguments: GTK reads its settings from the
  // environment (DISPLAY, WAYLAND_DISPLAY, GDK_BACKEND).
  bool usable = gtk_init_check(nullptr, nullptr) != FALSE;
  {
    std::lock_guard<std::mutex> guard(thread.lock);
    thread.ready = true;
    thread.usable = usable;
  }
  thread.started.notify_all();
  if (usable) gtk_main();
}

}  // namespace

bool StartGtkThread() {
  GtkThreadT& thread = Thread();
  std::unique_lock<std::mutex> guard(thread.lock);
  if (!thread.starting) {
    thread.starting = true;
    std::thread runner(RunGtkThread);
    thread.id = runner.get_id();
    runner.detach();  // it serves the process until the process ends
  }
  thread.started.wait(guard, [&] { return thread.ready; });
  return thread.usable;
}

bool IsGtkThread() {
  GtkThreadT& thread = Thread();
  std::lock_guard<std::mutex> guard(thread.lock);
  return thread.starting && thread.id == std::this_thread::get_id();
}

void PostToGtkThread(std::function<void()> work) {
  GtkThreadT& thread = Thread();
  std::lock_guard<std::mutex> guard(thread.lock);
  FailUnless(thread.usable);
  thread.work.push_back(std::move(work));
  if (!thread.drainScheduled) {
    thread.drainScheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, DrainWork, nullptr, nullptr);
  }
}

void RunOnGtkThread(std::function<void()> work) {
  if (IsGtkThread()) {
    work();
    return;
  }
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  PostToGtkThread([&] {
    work();
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    finished.notify_all();
  });
  std::unique_lock<std::mutex> guard(lock);
  finished.wait(guard, [&] { return done; });
}
