#include "KQ_fatImageConsole.h"

int main(int argc, char **argv)
{
    KQ_fatImageConsole app(argc, argv);
    return app.exec();
}
