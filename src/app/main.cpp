#include "app/app.hpp"
#include "platform/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  morvane::gtk::prefer_system_allocator(argv);
  return morvane::run(argc, argv);
}
