// screen_tool: the screenshot script's two small jobs that need Qt.
//
//   screen_tool grab OUT.png     the whole screen of $DISPLAY (run with QT_QPA_PLATFORM=xcb)
//   screen_tool blank FILE...    prints each picture that cannot be read or is one colour
//                                throughout; exits 1 when it printed any
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

#include <cstdio>

namespace {

int usage() {
  std::fprintf(stderr, "usage: screen_tool grab OUT.png | screen_tool blank FILE...\n");
  return 2;
}

// One colour throughout, or nothing at all: a page that did not render.
bool blank(const QImage& image) {
  if (image.isNull() || image.width() == 0 || image.height() == 0) return true;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  const QRgb first = rgb.pixel(0, 0);
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); ++x)
      if (line[x] != first) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (mode == QLatin1String("grab")) {
    if (argc != 3) return usage();
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
      std::fprintf(stderr, "screen_tool: cannot grab the screen into %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (mode == QLatin1String("blank")) {
    if (argc < 3) return usage();
    int found = 0;
    for (int i = 2; i < argc; ++i) {
      if (blank(QImage(QString::fromLocal8Bit(argv[i])))) {
        std::printf("%s\n", argv[i]);
        ++found;
      }
    }
    return found ? 1 : 0;
  }
  return usage();
}
