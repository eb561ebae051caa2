// The floor for start-up time and memory: the smallest Qt 5 Widgets program
// that shows a window of the client's size.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.setGeometry(100, 100, 400, 300);
    window.show();
    return QApplication::exec();
}
