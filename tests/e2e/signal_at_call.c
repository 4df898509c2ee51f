// Preloaded into the launcher by the exit tests: the first call of the
// function named in LAUNCHER_E2E_SIGNAL_AT sends the process the signal
// numbered in LAUNCHER_E2E_SIGNAL, then goes on into the real function.
// A signal at an exact early moment, whatever the machine's speed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int gboolean;
typedef unsigned int guint;
typedef void* gpointer;

typedef int (*Main)(int, char**, char**);
typedef int (*StartMain)(Main, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

// ISO C has no cast from dlsym's object pointer to a function pointer;
// the pointer's bytes are copied instead.
static void real(const char* name, void* function, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(function, &found, size);
}

// The libraries' constructors call some of these functions (start threads)
// before main; only the program's own calls count.
static int in_main;
static Main program_main;

static int marked_main(int argc, char** argv, char** envp) {
  in_main = 1;
  return program_main(argc, argv, envp);
}

int __libc_start_main(Main main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  program_main = main;
  StartMain next;
  real("__libc_start_main", &next, sizeof next);
  return next(marked_main, argc, argv, init, fini, rtld_fini, stack_end);
}

// Only the launcher itself: the page's processes inherit the preload.
static void signal_if_at(const char* function) {
  static int sent;
  if (!in_main) return;
  const char* at = getenv("LAUNCHER_E2E_SIGNAL_AT");
  const char* number = getenv("LAUNCHER_E2E_SIGNAL");
  if (sent || at == NULL || number == NULL || strcmp(at, function) != 0) return;
  if (strcmp(program_invocation_short_name, "korrin-launcher") != 0) return;
  sent = 1;
  kill(getpid(), atoi(number));
}

typedef int (*ThreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef void (*SetPrgname)(const char*);
typedef gboolean (*InitCheck)(int*, char***);
typedef guint (*UnixFdAdd)(int, int, gpointer, gpointer);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  signal_if_at("pthread_create");
  ThreadCreate next;
  real("pthread_create", &next, sizeof next);
  return next(thread, attr, start, arg);
}

void g_set_prgname(const char* name) {
  signal_if_at("g_set_prgname");
  SetPrgname next;
  real("g_set_prgname", &next, sizeof next);
  next(name);
}

gboolean gtk_init_check(int* argc, char*** argv) {
  signal_if_at("gtk_init_check");
  InitCheck next;
  real("gtk_init_check", &next, sizeof next);
  return next(argc, argv);
}

guint g_unix_fd_add(int fd, int condition, gpointer function, gpointer data) {
  signal_if_at("g_unix_fd_add");
  UnixFdAdd next;
  real("g_unix_fd_add", &next, sizeof next);
  return next(fd, condition, function, data);
}
