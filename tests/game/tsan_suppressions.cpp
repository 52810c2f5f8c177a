// ThreadSanitizer cannot see how GLib's own threads (the D-Bus worker behind
// the Secret Service) synchronise, since GLib is not built with it; its
// reports from inside GLib, GObject, GIO and libsecret are noise. Our code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libsecret-1.so\n"
         "mutex:libglib-2.0.so\n"
         "mutex:libgobject-2.0.so\n"
         "mutex:libgio-2.0.so\n"
         "mutex:libsecret-1.so\n"
         "deadlock:libglib-2.0.so\n"
         "deadlock:libgobject-2.0.so\n"
         "deadlock:libgio-2.0.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libsecret-1.so\n";
}
