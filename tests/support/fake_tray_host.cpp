// A tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus it is given, records the
// items that register, and on command activates the last item or reads its menu. Driven through files in
// the folder given as its argument: it reads commands appended to DIR/commands (one per line: "activate
// X Y", "menu", "click ID" (a menu item, by the id the menu gave it), "tooltip", "leave", "return") and
// appends what happened to DIR/events (see desktop_session.h).
//
//   fake_tray_host DIR        (DBUS_SESSION_BUS_ADDRESS names the bus)
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// A dbusmenu layout node (ia{sv}av) as words: "id:label" (blanks in labels as "_"), "-" for a separator,
// a sub-menu's items between "[" and "]"; the root itself is not described, only its children.
void Describe(const QDBusArgument& node, QStringList& out, bool root) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    const bool submenu =
        !root && properties.value(QStringLiteral("children-display")).toString() == QStringLiteral("submenu");
    if (!root) {
        if (properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator")) {
            out << QStringLiteral("-");
        } else {
            QString label = properties.value(QStringLiteral("label")).toString();
            out << QString::number(id) + QLatin1Char(':') + label.replace(QLatin1Char(' '), QLatin1Char('_'));
        }
    }
    if (submenu) {
        out << QStringLiteral("[");
    }
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        Describe(qvariant_cast<QDBusArgument>(child.variant()), out, false);
    }
    node.endArray();
    if (submenu) {
        out << QStringLiteral("]");
    }
    node.endStructure();
}

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

  public:
    explicit Watcher(QString dir) : dir_(std::move(dir)) {}

    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    bool Start() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            std::fprintf(stderr, "fake_tray_host: no session bus\n");
            return false;
        }
        if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                    QDBusConnection::ExportAllProperties)) {
            std::fprintf(stderr, "fake_tray_host: cannot export the watcher\n");
            return false;
        }
        if (!bus.registerService(kWatcher)) {
            std::fprintf(stderr, "fake_tray_host: cannot own %s\n", qPrintable(kWatcher));
            return false;
        }
        connect(&poll_, &QTimer::timeout, this, &Watcher::ReadCommands);
        poll_.start(20);
        Event(QStringLiteral("ready"));
        return true;
    }

  public Q_SLOTS:
    // An item gives its bus name (then its object is /StatusNotifierItem) or its object path (then its
    // bus name is the caller's).
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        QString service = serviceOrPath;
        QString path = QStringLiteral("/StatusNotifierItem");
        if (serviceOrPath.startsWith(QLatin1Char('/'))) {
            service = message.service();
            path = serviceOrPath;
        }
        itemService_ = service;
        itemPath_ = path;
        items_ << service + path;
        Event(QStringLiteral("registered ") + service + QLatin1Char(' ') + path);
        Q_EMIT StatusNotifierItemRegistered(service + path);
    }
    void RegisterStatusNotifierHost(const QString& /*service*/) {}

  Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

  private:
    void Event(const QString& line) {
        QFile file(dir_ + QStringLiteral("/events"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write((line + QLatin1Char('\n')).toUtf8());
        }
    }

    void ReadCommands() {
        QFile file(dir_ + QStringLiteral("/commands"));
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset_)) {
            return;
        }
        // Whole lines only: a command still being written is taken at the next look.
        const QByteArray text = file.readAll();
        const qsizetype end = text.lastIndexOf('\n');
        if (end < 0) {
            return;
        }
        offset_ += end + 1;
        for (const QByteArray& line : text.left(end).split('\n')) {
            Run(QString::fromUtf8(line).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts));
        }
    }

    void Run(const QStringList& words) {
        if (words.isEmpty()) {
            return;
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QString& verb = words.first();
        if (verb == QStringLiteral("activate")) {
            QDBusMessage call = QDBusMessage::createMethodCall(itemService_, itemPath_,
                                                               QStringLiteral("org.kde.StatusNotifierItem"),
                                                               QStringLiteral("Activate"));
            call << words.value(1).toInt() << words.value(2).toInt();
            const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
            Event(reply.type() == QDBusMessage::ErrorMessage
                      ? QStringLiteral("activate-failed ") + reply.errorMessage()
                      : QStringLiteral("activated"));
        } else if (verb == QStringLiteral("menu")) {
            Event(Menu(bus));
        } else if (verb == QStringLiteral("click")) {
            Event(Click(bus, words.value(1).toInt()));
        } else if (verb == QStringLiteral("tooltip")) {
            Event(ToolTip(bus));
        } else if (verb == QStringLiteral("leave")) {
            bus.unregisterService(kWatcher);
            Event(QStringLiteral("left"));
        } else if (verb == QStringLiteral("return")) {
            Event(bus.registerService(kWatcher) ? QStringLiteral("back") : QStringLiteral("return-failed"));
        }
    }

    QString Menu(QDBusConnection& bus) {
        QDBusMessage get = QDBusMessage::createMethodCall(itemService_, itemPath_,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage pathReply = bus.call(get, QDBus::Block, 5000);
        if (pathReply.type() == QDBusMessage::ErrorMessage || pathReply.arguments().isEmpty()) {
            return QStringLiteral("menu-failed ") + pathReply.errorMessage();
        }
        const QDBusObjectPath menuPath = qvariant_cast<QDBusObjectPath>(
            qvariant_cast<QDBusVariant>(pathReply.arguments().first()).variant());
        QDBusMessage layout = QDBusMessage::createMethodCall(itemService_, menuPath.path(),
                                                             QStringLiteral("com.canonical.dbusmenu"),
                                                             QStringLiteral("GetLayout"));
        layout << 0 << -1 << QStringList();
        const QDBusMessage reply = bus.call(layout, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().size() < 2) {
            return QStringLiteral("menu-failed ") + reply.errorMessage();
        }
        QStringList items;
        Describe(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), items, true);
        return (QStringList{QStringLiteral("menu")} + items).join(QLatin1Char(' '));
    }

    // A click on a menu item, as a panel sends it: dbusmenu's Event "clicked".
    QString Click(QDBusConnection& bus, int id) {
        QDBusMessage get = QDBusMessage::createMethodCall(itemService_, itemPath_,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage pathReply = bus.call(get, QDBus::Block, 5000);
        if (pathReply.type() == QDBusMessage::ErrorMessage || pathReply.arguments().isEmpty()) {
            return QStringLiteral("click-failed ") + pathReply.errorMessage();
        }
        const QDBusObjectPath menuPath = qvariant_cast<QDBusObjectPath>(
            qvariant_cast<QDBusVariant>(pathReply.arguments().first()).variant());
        QDBusMessage event = QDBusMessage::createMethodCall(
            itemService_, menuPath.path(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
        event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0)))
              << static_cast<uint>(0);
        const QDBusMessage reply = bus.call(event, QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ErrorMessage
                   ? QStringLiteral("click-failed ") + reply.errorMessage()
                   : QStringLiteral("clicked ") + QString::number(id);
    }

    // The item's ToolTip property (sa(iiay)ss): its title and text, line feeds written as "\n".
    QString ToolTip(QDBusConnection& bus) {
        QDBusMessage get = QDBusMessage::createMethodCall(itemService_, itemPath_,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
        const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
            return QStringLiteral("tooltip-failed ") + reply.errorMessage();
        }
        const QDBusArgument tip =
            qvariant_cast<QDBusArgument>(qvariant_cast<QDBusVariant>(reply.arguments().first()).variant());
        QString iconName;
        QString title;
        QString text;
        tip.beginStructure();
        tip >> iconName;
        tip.beginArray();
        while (!tip.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray pixels;
            tip.beginStructure();
            tip >> width >> height >> pixels;
            tip.endStructure();
        }
        tip.endArray();
        tip >> title >> text;
        tip.endStructure();
        const auto oneLine = [](QString value) {
            return value.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        };
        return QStringLiteral("tooltip ") + oneLine(title) + QLatin1Char('\t') + oneLine(text);
    }

    QString dir_;
    QTimer poll_;
    qint64 offset_ = 0;
    QStringList items_;
    QString itemService_;
    QString itemPath_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_tray_host DIR\n");
        return 2;
    }
    Watcher watcher(QString::fromLocal8Bit(argv[1]));
    if (!watcher.Start()) {
        return 1;
    }
    return QCoreApplication::exec();
}

#include "fake_tray_host.moc"
