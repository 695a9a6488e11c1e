// The floor for bench_cli's small picture: a program that loads every shared
// library the vantrel program loads (it is linked against the same ones, each
// kept though nothing here calls it) and exits at once.
int main()
{
    return 0;
}
