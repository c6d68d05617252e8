// Persistent variables: named values kept in NV memory.
#pragma once

int variables_ini(void);
