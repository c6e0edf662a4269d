#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit/webkit.h>
#include <gtkmm.h>
#include <string>
