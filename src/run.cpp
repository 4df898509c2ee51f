#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "lib.hpp"
#include "page_assets.hpp"
#include "run.hpp"
#include "shell/gtk/builder.hpp"
#include "shell/gtk/plugin.hpp"

namespace launcher {

shell::Context make_context() {
  shell::Context context;
  context.identity = {"Corvane Launcher", LAUNCHER_VERSION, "com.plenthar.korrinlauncher"};
  context.page.scheme = "corvane";
#ifdef LAUNCHER_DEV_SERVER
  context.page.dev_server_url = "http://127.0.0.1:1420/";
#else
  context.page.assets = page_assets();
#endif
  shell::WindowConfig window;
  window.label = "main";
  window.title = "Corvane Launcher";
  window.page = "index.html";
  window.width = 420;
  window.height = 620;
  window.resizable = false;
  // The colour the page's own background settles into (ui/src/style.css),
  // so the window opens dark rather than in the toolkit's light grey.
  window.background = "#0b0e16";
  context.windows.push_back(window);
  context.capabilities.push_back(shell::Capability{
      {"main"},
      true,
      {"core:default", "opener:default"},
      {"mailto:*", "tel:*", "http://*", "https://*"},
  });
  context.window_icon = {32, 32, window_icon_rgba()};
  context.package = {"korrin-launcher", LAUNCHER_VERSION, "Launcher for Korrin", "you"};
  return context;
}

namespace {

#ifdef LAUNCHER_AUTOMATION
// The one argument an automation build understands. The driver starts the
// program with the arguments the test gives it; nothing else tells the
// program it is being driven.
bool automation_requested() {
  std::FILE* file = std::fopen("/proc/self/cmdline", "rb");
  if (file == nullptr) return false;
  std::string line;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) line.append(buffer, n);
  std::fclose(file);
  const std::size_t program_end = line.find('\0');
  if (program_end == std::string::npos) return false;
  return line.substr(program_end + 1) == std::string("--automation") + '\0';
}
#endif

[[noreturn]] void fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<shell::Context> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = make_context();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// The context is built on its own thread with a stack the size of a main
// thread's, not the small default of a secondary thread.
shell::Context build_context_on_large_stack() {
  constexpr std::size_t STACK = std::size_t{8} * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  }
  pthread_setname_np(thread, "context-gen");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during its creation");
  return std::move(*job.context);
}

}  // namespace

void run() {
  shell::Builder builder;
  builder.plugin(shell::opener_plugin());
  builder.invoke_handler(dispatch);
  auto context = build_context_on_large_stack();
#ifdef LAUNCHER_AUTOMATION
  if (automation_requested()) {
    context.automation = true;
    builder.plugin(shell::automation_test_plugin());
    for (auto& capability : context.capabilities) capability.permissions.push_back("test:default");
  }
#endif
  const std::string failure = builder.run(std::move(context));
  fatal("error while running the application: " + failure);
}

}  // namespace launcher
