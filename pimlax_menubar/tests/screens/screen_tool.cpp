// screen_tool: the screenshot script's two small jobs that need Qt.
//
//   screen_tool grab OUT.png     the whole screen of $DISPLAY (run with QT_QPA_PLATFORM=xcb)
//   screen_tool serve            the same for each line "QUIET_MS<tab>OUT.png[<tab>BEFORE.png]"
//                                on its input, once the screen differs from BEFORE (the key
//                                took effect) and has not changed for QUIET_MS; answers
//                                "ok", or "unsettled" when that did not happen within 20 s
//                                (OUT is then the last grab) or OUT could not be written
//   screen_tool blank FILE...    prints each picture that cannot be read or is one colour
//                                throughout; exits 1 when it printed any
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

#include <QThread>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: screen_tool grab OUT.png | screen_tool serve | screen_tool blank FILE...\n");
  return 2;
}

QImage grabScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

// Grabs until the picture is ready rather than after a fixed sleep, which
// either cuts a slow paint short or keeps the application (and its timer's
// reads) running for nothing. A grab of the whole screen is not cheap: the
// screen is polled until it leaves BEFORE, then looked at again only when it
// should have been still for QUIET.
bool settle(std::chrono::milliseconds quiet, const QImage& before, QImage& last) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::milliseconds(40);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  last = grabScreen();
  auto same_since = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    const bool moved = !last.isNull() && last != before;
    if (moved && now - same_since >= quiet) return true;
    if (now >= deadline) return false;
    const auto wait =
        moved ? std::max(step,
                         std::chrono::duration_cast<std::chrono::milliseconds>(quiet - (now - same_since)))
              : step;
    QThread::msleep(static_cast<unsigned long>(wait.count()));
    QImage next = grabScreen();
    if (next != last) {
      last = std::move(next);
      same_since = Clock::now();
    }
  }
}

// One process for a whole run of the script: starting Qt on the display costs
// more than a grab.
int serve() {
  for (std::string line; std::getline(std::cin, line);) {
    const QStringList fields = QString::fromStdString(line).split(QLatin1Char('\t'));
    bool number = false;
    const int quietMs = fields.value(0).toInt(&number);
    if (!number || quietMs < 0 || fields.size() < 2 || fields.size() > 3) {
      std::fprintf(stderr, "screen_tool: cannot read the request \"%s\"\n", line.c_str());
      return 2;
    }
    const QImage before =
        fields.size() == 3 ? QImage(fields[2]).convertToFormat(QImage::Format_RGB32) : QImage();
    QImage last;
    bool ready = settle(std::chrono::milliseconds(quietMs), before, last);
    if (!last.save(fields[1], "PNG")) {
      std::fprintf(stderr, "screen_tool: cannot grab the screen into %s\n", qPrintable(fields[1]));
      ready = false;
    }
    std::cout << (ready ? "ok" : "unsettled") << std::endl;
  }
  return 0;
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
  if (mode == QLatin1String("serve")) {
    if (argc != 2) return usage();
    QGuiApplication application(argc, argv);
    return serve();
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
