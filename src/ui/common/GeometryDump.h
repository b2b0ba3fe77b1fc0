#pragma once
// When OSTINEL_GEOMETRY_FILE is set, the program keeps a JSON description of what is on screen
// in that file, rewritten about 100 ms after any layout change, resize, show, hide or text change:
//
//     {"windows": [{"title", "x", "y", "w", "h", "active", "scale"}],
//      "widgets": [{"name", "x", "y", "w", "h", "visible", "text", "enabled", "checked"}]}
//
// Widgets are every visible widget with an objectName, in global coordinates. Scenario scripts
// read it to find and check widgets; views only set objectNames. A view that draws items which
// are not widgets lists them itself (GeometryEntrySource).

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace ostinel::ui {

/// A widget whose items are not all widgets (a long list makes widgets of the rows in view only):
/// it adds an entry for each of the others.
class GeometryEntrySource {
public:
    virtual ~GeometryEntrySource() = default;
    virtual void addGeometryEntries(QJsonArray& entries) const = 0;
};

class GeometryDump : public QObject {
    Q_OBJECT
public:
    /// Installs the dump when OSTINEL_GEOMETRY_FILE is set (once; later calls do nothing).
    static void installIfRequested();
    /// Installs a dump writing to `path` (tests).
    static GeometryDump* install(const QString& path);

    /// The current description (also what is written).
    static QJsonObject snapshot();
    /// One entry, `global` in logical pixels (written in the screen's own, as every entry).
    static void addEntry(QJsonArray& list, const QString& name, const QRect& global, bool visible, const QString& text,
                         bool enabled, bool checked);
    /// Writes now (atomically: a reader never sees half a file).
    void writeNow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit GeometryDump(QString path, QObject* parent = nullptr);
    QString path_;
    QTimer timer_;
    QByteArray lastWritten_;
};

}  // namespace ostinel::ui
