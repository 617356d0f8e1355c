// Updater is an interface; this file gives its signals their home (moc).
#include "Vantrel/shell/updater.h"
