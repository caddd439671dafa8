// Ends with the exit code of a program killed by an access violation,
// 0xC0000005, which batch files see as errorlevel -1073741819.
#include <windows.h>

int main()
{
    ExitProcess(0xC0000005u);
}
