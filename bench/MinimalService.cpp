// The bare yardstick: the least a service can be. It reports running, blocks in GetMessageA
// and stops on request, and does nothing else; everything the real service costs beyond this
// is its own.
#include "Yardstick.h"

char g_szYardstickName[] = "BenchMinimalService";

HRESULT YardstickSetUp()
{
    return S_OK;
}

void YardstickTearDown()
{
}
