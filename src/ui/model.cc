#include "ui/model.h"

namespace kiv::ui {

void Model::setPalette(bool dark) {
  pal = dark ? darkPalette : lightPalette;
  ch = resolveChrome(pal);
  input.SetCursorLineStyle(ch.cursor);
  input.Focus();
}

}  // namespace kiv::ui
