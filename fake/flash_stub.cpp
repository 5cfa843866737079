/*
 * Answers each flash read with all ones, whatever the address.
 */
#include "lib/flash.h"
UINT8 FlashRead8(UINT32) { return 0xFF; }
UINT16 FlashRead16(UINT32) { return 0xFFFF; }
UINT32 FlashRead32(UINT32) { return 0xFFFFFFFF; }
