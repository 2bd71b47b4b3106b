/* Loads an installed SANE backend file as the dll meta-backend does and prints the devices it
 * lists, one "pelliton:<name>" a line. Exit status 0 when the backend loaded and initialised. */
#include <dlfcn.h>
#include <stdio.h>

#include "pelliton/sane.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sane_probe BACKEND_FILE\n");
    return 2;
  }
  void* backend = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (backend == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) =
      (SANE_Status(*)(SANE_Int*, SANE_Auth_Callback))dlsym(backend, "sane_pelliton_init");
  SANE_Status (*get_devices)(const SANE_Device***, SANE_Bool) =
      (SANE_Status(*)(const SANE_Device***, SANE_Bool))dlsym(backend, "sane_pelliton_get_devices");
  void (*exit_backend)(void) = (void (*)(void))dlsym(backend, "sane_pelliton_exit");
  SANE_Int version = 0;
  if (init == NULL || get_devices == NULL || exit_backend == NULL ||
      init(&version, NULL) != SANE_STATUS_GOOD) {
    fprintf(stderr, "the backend did not initialise\n");
    return 1;
  }
  const SANE_Device** list = NULL;
  if (get_devices(&list, SANE_FALSE) == SANE_STATUS_GOOD) {
    for (; list != NULL && *list != NULL; ++list)
      printf("pelliton:%s %s\n", (*list)->name, (*list)->model);
  }
  exit_backend();
  dlclose(backend);
  return 0;
}
