// A tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus it is given, records the
// items that register, and on command activates the last item, reads its menu or its tooltip, opens that
// menu as a desktop panel does (drawn by the host, on the display of its environment) or clicks one of its
// items. Driven through files in the folder given as its argument: it reads commands appended to
// DIR/commands (one per line: "activate X Y", "context X Y", "menu", "popup X Y", "popdown", "click LABEL"
// or "click ID" (a menu item by its label, or by the id the menu gave it), "tooltip", "leave", "return")
// and appends what happened to DIR/events (see desktop_session.h).
//
//   fake_tray_host DIR        (DBUS_SESSION_BUS_ADDRESS names the bus; QT_QPA_PLATFORM and DISPLAY
//                              where an opened menu is drawn)
#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QFile>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>
#include <functional>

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

// The panel's own drawing of a dbusmenu layout node's children; picking an item calls clicked with its id.
void BuildMenu(const QDBusArgument& node, QMenu* menu, const std::function<void(int)>& clicked) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        const QDBusArgument item = qvariant_cast<QDBusArgument>(child.variant());
        int childId = 0;
        QVariantMap childProperties;
        item.beginStructure();
        item >> childId >> childProperties;
        item.endStructure();
        if (!childProperties.value(QStringLiteral("visible"), true).toBool()) {
            continue;
        }
        const QString label = childProperties.value(QStringLiteral("label")).toString();
        const bool enabled = childProperties.value(QStringLiteral("enabled"), true).toBool();
        if (childProperties.value(QStringLiteral("type")).toString() == QStringLiteral("separator")) {
            menu->addSeparator();
        } else if (childProperties.value(QStringLiteral("children-display")).toString() ==
                   QStringLiteral("submenu")) {
            QMenu* sub = menu->addMenu(label);
            sub->setEnabled(enabled);
            BuildMenu(qvariant_cast<QDBusArgument>(child.variant()), sub, clicked);
        } else {
            QAction* action = menu->addAction(label);
            action->setEnabled(enabled);
            QObject::connect(action, &QAction::triggered, menu, [clicked, childId] { clicked(childId); });
        }
    }
    node.endArray();
    node.endStructure();
}

// The id of the first item (depth first) whose label is label; -1 when none.
int FindItem(const QDBusArgument& node, const QString& label) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    int found = properties.value(QStringLiteral("label")).toString() == label ? id : -1;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        const int inChild = FindItem(qvariant_cast<QDBusArgument>(child.variant()), label);
        if (found < 0) {
            found = inChild;
        }
    }
    node.endArray();
    node.endStructure();
    return found;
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
            Run(QString::fromUtf8(line).trimmed());
        }
    }

    void Run(const QString& line) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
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
        } else if (verb == QStringLiteral("context")) {
            QDBusMessage call = QDBusMessage::createMethodCall(itemService_, itemPath_,
                                                               QStringLiteral("org.kde.StatusNotifierItem"),
                                                               QStringLiteral("ContextMenu"));
            call << words.value(1).toInt() << words.value(2).toInt();
            const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
            Event(reply.type() == QDBusMessage::ErrorMessage
                      ? QStringLiteral("context-failed ") + reply.errorMessage()
                      : QStringLiteral("context"));
        } else if (verb == QStringLiteral("menu")) {
            Event(Menu(bus));
        } else if (verb == QStringLiteral("popup")) {
            Event(Popup(bus, QPoint(words.value(1).toInt(), words.value(2).toInt())));
        } else if (verb == QStringLiteral("popdown")) {
            if (popup_) {
                popup_->close();
            }
            Event(QStringLiteral("popdown"));
        } else if (verb == QStringLiteral("click")) {
            // A number is the id the menu gave the item, anything else its label (blanks in labels count).
            const QString what = line.mid(line.indexOf(QLatin1Char(' ')) + 1);
            bool isId = false;
            const int id = what.toInt(&isId);
            Event(isId ? Click(bus, id) : Click(bus, what));
        } else if (verb == QStringLiteral("tooltip")) {
            Event(ToolTip(bus));
        } else if (verb == QStringLiteral("leave")) {
            bus.unregisterService(kWatcher);
            Event(QStringLiteral("left"));
        } else if (verb == QStringLiteral("return")) {
            Event(bus.registerService(kWatcher) ? QStringLiteral("back") : QStringLiteral("return-failed"));
        }
    }

    // The object path of the last item's menu; empty (with why) when it has none.
    QString MenuPath(QDBusConnection& bus, QString& why) {
        QDBusMessage get = QDBusMessage::createMethodCall(itemService_, itemPath_,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage pathReply = bus.call(get, QDBus::Block, 5000);
        if (pathReply.type() == QDBusMessage::ErrorMessage || pathReply.arguments().isEmpty()) {
            why = pathReply.errorMessage();
            return {};
        }
        return qvariant_cast<QDBusObjectPath>(
                   qvariant_cast<QDBusVariant>(pathReply.arguments().first()).variant())
            .path();
    }

    // The layout of the last item's menu (GetLayout's reply); an error message when it could not be read.
    QDBusMessage Layout(QDBusConnection& bus, const QString& menuPath) {
        QDBusMessage layout = QDBusMessage::createMethodCall(
            itemService_, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
        layout << 0 << -1 << QStringList();
        return bus.call(layout, QDBus::Block, 5000);
    }

    // Tells the item's menu of an event on its item id, as a panel does ("opened", "closed", "clicked").
    void MenuEvent(QDBusConnection& bus, const QString& menuPath, int id, const QString& event) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            itemService_, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
        call << id << event << QVariant::fromValue(QDBusVariant(0))
             << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
        (void)bus.call(call, QDBus::Block, 5000);
    }

    QString Menu(QDBusConnection& bus) {
        QString why;
        const QString menuPath = MenuPath(bus, why);
        if (menuPath.isEmpty()) {
            return QStringLiteral("menu-failed ") + why;
        }
        const QDBusMessage reply = Layout(bus, menuPath);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().size() < 2) {
            return QStringLiteral("menu-failed ") + reply.errorMessage();
        }
        QStringList items;
        Describe(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), items, true);
        return (QStringList{QStringLiteral("menu")} + items).join(QLatin1Char(' '));
    }

    // Opens the item's menu at at, drawn here: the item hears "opened" first (and "closed" when it goes).
    QString Popup(QDBusConnection& bus, QPoint at) {
        QString why;
        const QString menuPath = MenuPath(bus, why);
        if (menuPath.isEmpty()) {
            return QStringLiteral("popup-failed ") + why;
        }
        QDBusMessage aboutToShow = QDBusMessage::createMethodCall(
            itemService_, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("AboutToShow"));
        aboutToShow << 0;
        (void)bus.call(aboutToShow, QDBus::Block, 5000);
        MenuEvent(bus, menuPath, 0, QStringLiteral("opened"));
        const QDBusMessage reply = Layout(bus, menuPath);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().size() < 2) {
            return QStringLiteral("popup-failed ") + reply.errorMessage();
        }
        delete popup_.data();
        auto* menu = new QMenu;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->setWindowRole(QStringLiteral("fake-tray-host-menu"));
        BuildMenu(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), menu, [this, menuPath](int id) {
            QDBusConnection session = QDBusConnection::sessionBus();
            MenuEvent(session, menuPath, id, QStringLiteral("clicked"));
        });
        connect(menu, &QMenu::aboutToHide, this, [this, menuPath] {
            QDBusConnection session = QDBusConnection::sessionBus();
            MenuEvent(session, menuPath, 0, QStringLiteral("closed"));
        });
        popup_ = menu;
        menu->popup(at);
        return QStringLiteral("popup ") + QString::number(menu->actions().size());
    }

    // Clicks the item labelled label (as the item gives it, mnemonics included).
    QString Click(QDBusConnection& bus, const QString& label) {
        QString why;
        const QString menuPath = MenuPath(bus, why);
        if (menuPath.isEmpty()) {
            return QStringLiteral("click-failed ") + why;
        }
        const QDBusMessage reply = Layout(bus, menuPath);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().size() < 2) {
            return QStringLiteral("click-failed ") + reply.errorMessage();
        }
        const int id = FindItem(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), label);
        if (id <= 0) {
            return QStringLiteral("click-failed no item ") + label;
        }
        MenuEvent(bus, menuPath, id, QStringLiteral("clicked"));
        return QStringLiteral("clicked ") + QString::number(id);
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
    QPointer<QMenu> popup_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_tray_host DIR\n");
        return 2;
    }
    Watcher watcher(QString::fromLocal8Bit(argv[1]));
    if (!watcher.Start()) {
        return 1;
    }
    return QApplication::exec();
}

#include "fake_tray_host.moc"
