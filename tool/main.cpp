/*
 * Makes the time zone call before the application exists, then exits with exec()'s result.
 */
#include "KQ_fatImageConsole.h"
#include "kq_platform.h"

int main(int argc, char **argv)
{
    kq_keep_time_zone_loaded();
    KQ_fatImageConsole app(argc, argv);
    return app.exec();
}
