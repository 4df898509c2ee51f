// A game for the launch tests: writes the descriptors it was started with,
// one number a line, to $KORRIN_PROBE_DIR/descriptors (leaving out the
// one that lists them), and moves the file into place once complete.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  const char* dir = getenv("KORRIN_PROBE_DIR");
  DIR* listing = opendir("/proc/self/fd");
  if (dir == NULL || listing == NULL) return 1;
  char part[4096];
  char done[4096];
  snprintf(part, sizeof part, "%s/descriptors.part", dir);
  snprintf(done, sizeof done, "%s/descriptors", dir);
  // Listed before the report is opened, which would be one more.
  char found[4096] = "";
  size_t used = 0;
  for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(listing)) continue;
    used += (size_t)snprintf(found + used, sizeof found - used, "%s\n", entry->d_name);
    if (used >= sizeof found) return 1;
  }
  closedir(listing);
  FILE* out = fopen(part, "w");
  if (out == NULL || fputs(found, out) < 0 || fclose(out) != 0) return 1;
  return rename(part, done) == 0 ? 0 : 1;
}
