// Korrin, the demo game: shows whether the launcher handed it a session.
// It shows a short digest of the access token, never the token.

#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/io_error.hpp"
#include "support/json.hpp"

namespace {

// Reads session.json from the working directory once and passes the resulting Session to each way
// of showing it: an optional JSON report, a line on standard output and a GTK window. The report
// is written before GTK starts, so a run that ends with KORRIN_DEMO_EXIT needs no display. The
// access token stays inside read_session, which gives out a short digest or a description of the
// problem instead.
struct Session {
  enum class State { ok, missing, invalid } state = State::missing;
  std::string token_digest;  // first 8 hex digits of the SHA-256 of the access token
  std::string problem;
};

// The switch has no default, so a compiler can warn when a new state lacks a name. The return
// after it serves values outside the enumeration.
const char* state_name(Session::State state) {
  switch (state) {
    case Session::State::ok:
      return "ok";
    case Session::State::missing:
      return "missing";
    case Session::State::invalid:
      return "invalid";
  }
  return "invalid";
}

Session read_session() {
  Session session;
  std::ifstream in("session.json", std::ios::binary);
  if (!in) {
    // Saved at once, before another call can change errno. Only ENOENT counts as missing; a file
    // that is there but may not be opened gives EACCES and counts as invalid.
    const int error = errno;
    session.state = error == ENOENT ? Session::State::missing : Session::State::invalid;
    session.problem = error == ENOENT
                          ? "There is no session.json in the game folder."
                          : "session.json cannot be read: " + support::io_error_text(error);
    return session;
  }
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto record = support::read_string_record(text, {"access", "refresh"});
  if (!record) {
    // The reader's message can quote the file, tokens and all.
    session.state = Session::State::invalid;
    session.problem = "session.json does not hold a session.";
    return session;
  }
  // Position 0 matches the order of the names asked for above, where "access" comes first.
  const std::string& access = (*record)[0];
  // GLib allocates the hex string, so it is released with g_free once its first eight characters
  // are copied. The length is passed along, so a NUL inside the token does not end the hashing.
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(access.data()), access.size());
  session.state = Session::State::ok;
  session.token_digest = std::string(digest).substr(0, 8);
  g_free(digest);
  return session;
}

// The names of the signals in one of /proc/self/status's masks ("SigIgn"),
// in order of number.
std::vector<std::string> signals_in(const char* mask_name) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(mask_name) + ":";
  std::vector<std::string> names;
  for (std::string line; std::getline(status, line);) {
    // rfind from position 0 can match only at the start of the line.
    if (line.rfind(prefix, 0) != 0) continue;
    // The mask is hexadecimal and follows white space, which stoull skips.
    const unsigned long long mask = std::stoull(line.substr(prefix.size()), nullptr, 16);
    for (int number = 1; number <= 64; ++number) {
      // Bit 0 stands for signal 1. A mask of 1000 in hexadecimal has bit 12 set, which is signal
      // 13, SIGPIPE.
      if ((mask >> (number - 1) & 1) == 0) continue;
      const char* abbrev = sigabbrev_np(number);
      // A number without an abbreviation, such as a real-time signal, is reported as the number
      // itself.
      names.push_back(abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(number));
    }
  }
  return names;
}

// The descriptors open when the game started, each with what it leads to,
// leaving out the one that lists them.
nlohmann::json open_descriptors() {
  nlohmann::json found = nlohmann::json::object();
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(::dirfd(listing))) continue;
    std::error_code ec;
    // With an error code, a link that cannot be read gives an empty target instead of an
    // exception.
    found[name] = std::filesystem::read_symlink("/proc/self/fd/" + name, ec).string();
  }
  ::closedir(listing);
  return found;
}

// For tests: what the game saw when it started. The descriptors only when
// KORRIN_DEMO_REPORT_DESCRIPTORS is set.
bool write_report(const char* path, int argc, char** argv, const Session& session) {
  std::error_code ec;
  nlohmann::json report = {{"cwd", std::filesystem::current_path(ec).string()},
                           {"argv", std::vector<std::string>(argv, argv + argc)},
                           {"session", state_name(session.state)},
                           {"signals_ignored", signals_in("SigIgn")},
                           {"signals_blocked", signals_in("SigBlk")}};
  if (session.state == Session::State::ok) report["token_digest"] = session.token_digest;
  if (std::getenv("KORRIN_DEMO_REPORT_DESCRIPTORS") != nullptr) {
    report["descriptors"] = open_descriptors();
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // By default dump throws on text that is not UTF-8, and paths and arguments may hold any bytes.
  // Here such bytes are replaced, and -1 keeps the report on one line.
  out << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  // Closed before the check, because a failed write, as on a full disk, may show only when the
  // buffer is flushed.
  out.close();
  if (!out) {
    std::fprintf(stderr, "Korrin: cannot write the report %s: %s\n", path,
                 support::last_io_error().c_str());
    return false;
  }
  return true;
}

void show_window(const Session& session) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Korrin");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 260);
  gtk_container_set_border_width(GTK_CONTAINER(window), 24);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size='xx-large' weight='bold'>Korrin</span>");
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);

  const bool signed_in = session.state == Session::State::ok;
  GtkWidget* status = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(status), signed_in
                                              ? "<span size='large'>You are signed in.</span>"
                                              : "<span size='large'>You are not signed in.</span>");
  gtk_box_pack_start(GTK_BOX(box), status, FALSE, FALSE, 0);

  // This label takes plain text, so characters such as < in the problem are not read as markup.
  const std::string detail =
      signed_in ? "Session token digest: " + session.token_digest
                : session.problem + "\nStart Korrin from the launcher after signing in.";
  GtkWidget* detail_label = gtk_label_new(detail.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(detail_label), TRUE);
  gtk_label_set_justify(GTK_LABEL(detail_label), GTK_JUSTIFY_CENTER);
  gtk_box_pack_start(GTK_BOX(box), detail_label, TRUE, TRUE, 0);

  GtkWidget* quit = gtk_button_new_with_label("Quit");
  // Swapped, so the window and not the button is destroyed. The window's own "destroy" handler
  // then ends gtk_main, just as closing it does.
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_box_pack_end(GTK_BOX(box), quit, FALSE, FALSE, 0);

  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  const Session session = read_session();
  // An empty value counts as unset here, whereas KORRIN_DEMO_EXIT below takes effect even when
  // empty.
  if (const char* report = std::getenv("KORRIN_DEMO_REPORT");
      report != nullptr && *report != '\0') {
    if (!write_report(report, argc, argv, session)) return 1;
  }
  if (std::getenv("KORRIN_DEMO_EXIT") != nullptr) return 0;

  if (session.state == Session::State::ok) {
    std::printf("Korrin: signed in, session token digest %s\n", session.token_digest.c_str());
  } else {
    std::printf("Korrin: not signed in: %s\n", session.problem.c_str());
  }
  // Output to a pipe is buffered, and without this the line could wait there until the window is
  // closed.
  std::fflush(stdout);

  // Returns false when no display opens, where gtk_init would end the program itself. It may also
  // remove GTK's own options from argv, which the report above has already recorded.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Korrin: cannot open a display\n");
    return 1;
  }
  show_window(session);
  gtk_main();
  return 0;
}
