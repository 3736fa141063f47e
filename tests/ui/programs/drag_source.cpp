// A drag source of the tests' own, standing in for a file manager: a small window that, once
// pressed, drags the file named on its command line offering Copy, Move and Link with Move
// proposed. Like a file manager it honours the answer: told Move, it deletes the file.
// It prints one line when the window is up ("ready"), one each time the target's answer
// changes while dragging ("answer <action>"), and the drop's result ("result <action>"); then
// it runs until it is ended.
#include <cstdio>

#include <QDrag>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>
#include <QUrl>

namespace {

const char* name(Qt::DropAction action) {
    switch (action) {
    case Qt::CopyAction: return "copy";
    case Qt::MoveAction: return "move";
    case Qt::LinkAction: return "link";
    default: return "ignore";
    }
}

void say(const char* what, Qt::DropAction action) {
    std::printf("%s %s\n", what, name(action));
    std::fflush(stdout);
}

class Source : public QRasterWindow {
public:
    explicit Source(QString file) : file_(std::move(file)) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), QColor(0, 128, 0)); }
    void exposeEvent(QExposeEvent* event) override {
        QRasterWindow::exposeEvent(event);
        if (isExposed() && !ready_) {
            ready_ = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    void mousePressEvent(QMouseEvent*) override {
        if (dragged_) return;
        dragged_ = true;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file_)});
        drag->setMimeData(data);
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) { say("answer", action); });
        const Qt::DropAction result = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::MoveAction);
        if (result == Qt::MoveAction) QFile::remove(file_);
        say("result", result);
        // It stays to serve the data: the target reads it after the drop, as from a file manager.
    }

private:
    QString file_;
    bool ready_ = false;
    bool dragged_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc < 2) return 2;
    Source source(QFile::decodeName(argv[1]));
    source.resize(120, 120);
    source.show();
    return QGuiApplication::exec();
}
