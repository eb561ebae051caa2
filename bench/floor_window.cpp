// The floor with the client's widgets: the same window, labels and button,
// laid out the same way, with no service link behind them.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Floor window"));
    window.setGeometry(100, 100, 400, 300);
    auto *central = new QWidget(&window);
    window.setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(new QLabel(QStringLiteral("Not Connected"), central));
    layout->addWidget(new QLabel(QStringLiteral("Version: 1.0.0"), central));
    layout->addWidget(new QPushButton(QStringLiteral("Connect to Server"), central));
    window.show();
    return QApplication::exec();
}
