// The program's own picture: drawn here at any size (no icon theme has it), used as the
// windows' default icon and written as PNG files for the tray's hosts to read.
#include <fmt/format.h>

#include "util/entry_at.h"
#include "core/data_files.h"
#include "gtk/shell_impl.h"

namespace torvane {
namespace {

// A sheet with its corner folded and three lines of text, on a rounded square.
void draw_picture(cairo_t* cr, double size) {
  const double r = size * 0.18;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, size - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.13, 0.38, 0.55);
  cairo_fill(cr);

  const double left = size * 0.25, top = size * 0.17, right = size * 0.75, bottom = size * 0.83;
  const double fold = size * 0.16;
  cairo_move_to(cr, left, top);
  cairo_line_to(cr, right - fold, top);
  cairo_line_to(cr, right, top + fold);
  cairo_line_to(cr, right, bottom);
  cairo_line_to(cr, left, bottom);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, 0.13, 0.38, 0.55);
  const double line = std::max(1.0, size * 0.06);
  for (int i = 0; i < 3; ++i) {
    const double y = top + size * (0.24 + 0.15 * i);
    cairo_rectangle(cr, left + size * 0.08, y, (right - left) - size * (i == 2 ? 0.24 : 0.16), line);
  }
  cairo_fill(cr);
}

}  // namespace

GObjectRef<GdkPixbuf> program_picture(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw_picture(cr, size);
  cairo_destroy(cr);
  GObjectRef<GdkPixbuf> picture = adopt_ref(gdk_pixbuf_get_from_surface(surface, 0, 0, size, size));
  cairo_surface_destroy(surface);
  return picture;
}

Result<void> install_program_picture(const std::filesystem::path& dir, std::string_view name) {
  // Hosts look an item's icon up in the folder it names, some straight in it and some as an
  // icon theme there: both are written.
  const std::filesystem::path theme = dir / "hicolor";
  TV_TRY(make_private_folder_chain(theme));
  std::string folders;
  std::string sections;
  for (int size : kProgramPictureSizes) {
    folders += fmt::format("{}{}x{}/apps", folders.empty() ? "" : ",", size, size);
    sections += fmt::format("\n[{0}x{0}/apps]\nSize={0}\nType=Fixed\n", size);
  }
  TV_TRY(write_file_atomic(theme / "index.theme", "[Icon Theme]\nName=Hicolor\nDirectories=" + folders + "\n" + sections,
                           WriteMode::Private));
  for (int size : kProgramPictureSizes) {
    GObjectRef<GdkPixbuf> picture = program_picture(size);
    gchar* bytes = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!picture || !gdk_pixbuf_save_to_buffer(picture.get(), &bytes, &length, "png", &error, nullptr)) {
      std::string text = error ? error->message : "the picture was not drawn";
      g_clear_error(&error);
      return fail(text);
    }
    const std::string png(bytes, length);
    g_free(bytes);
    const std::string file = fmt::format("{}.png", name);
    const std::filesystem::path apps = theme / fmt::format("{0}x{0}", size) / "apps";
    TV_TRY(make_private_folder_chain(apps));
    TV_TRY(write_file_atomic(apps / file, png, WriteMode::Private));
    if (size == kProgramPictureSizes.back()) TV_TRY(write_file_atomic(dir / file, png, WriteMode::Private));
  }
  return {};
}

}  // namespace torvane
