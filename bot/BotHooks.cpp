/*
 * Holds the hook table, nulled before other files' dynamic initialisers can fill it.
 */
#include "bot/BotHooks.h"

BotHooks botHooks = {};
