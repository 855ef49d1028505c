/* Display power for a test X server that has no DPMS extension (neither the dummy Xorg
 * driver nor Xvfb has one): preloaded into the program, these stand in for libXext's DPMS
 * calls and read the power level from the file named by MORVANE_TEST_DPMS_FILE ("off",
 * "standby" or "suspend"; anything else, or no file, is on). */
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static CARD16 level_in_file(void) {
  const char* path = getenv("MORVANE_TEST_DPMS_FILE");
  char word[16] = {0};
  FILE* file = path ? fopen(path, "re") : NULL;
  if (!file) return DPMSModeOn;
  const int read = fscanf(file, "%15s", word);
  fclose(file);
  if (read != 1) return DPMSModeOn;
  if (strcmp(word, "off") == 0) return DPMSModeOff;
  if (strcmp(word, "standby") == 0) return DPMSModeStandby;
  if (strcmp(word, "suspend") == 0) return DPMSModeSuspend;
  return DPMSModeOn;
}

Bool DPMSQueryExtension(Display* display, int* event_base, int* error_base) {
  (void)display;
  *event_base = 0;
  *error_base = 0;
  return True;
}

Bool DPMSCapable(Display* display) {
  (void)display;
  return True;
}

Status DPMSInfo(Display* display, CARD16* power_level, BOOL* state) {
  (void)display;
  *power_level = level_in_file();
  *state = True;
  return 1;
}
