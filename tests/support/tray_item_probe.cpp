// A tray item for the test desktop's self-test: a QSystemTrayIcon with a small menu, shown on the display
// and session bus of its environment; it appends "shown", "activated REASON", "triggered LABEL" (a menu
// item) and "tray-unavailable" to the file given as its argument, and quits after 30 s at the latest.
//
//   tray_item_probe FILE        (DISPLAY and DBUS_SESSION_BUS_ADDRESS name the desktop)
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace {

void Note(const QString& path, const QString& line) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write((line + QLatin1Char('\n')).toUtf8());
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tray_item_probe FILE\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        Note(path, QStringLiteral("tray-unavailable"));
        return 1;
    }
    QMenu menu;
    menu.addAction(QStringLiteral("Show window"));
    menu.addSeparator();
    QMenu* links = menu.addMenu(QStringLiteral("Links"));
    links->addAction(QStringLiteral("Site"));
    menu.addAction(QStringLiteral("Exit"));
    for (QAction* action : menu.actions() + links->actions()) {
        QObject::connect(action, &QAction::triggered,
                         [&path, action] { Note(path, QStringLiteral("triggered ") + action->text()); });
    }
    QPixmap picture(16, 16);
    picture.fill(Qt::blue);
    QSystemTrayIcon tray{QIcon(picture)};
    tray.setContextMenu(&menu);
    QObject::connect(&tray, &QSystemTrayIcon::activated, [&path](QSystemTrayIcon::ActivationReason reason) {
        Note(path, QStringLiteral("activated ") + QString::number(static_cast<int>(reason)));
    });
    tray.show();
    Note(path, QStringLiteral("shown"));
    QTimer::singleShot(30000, &app, &QApplication::quit);
    return QApplication::exec();
}
