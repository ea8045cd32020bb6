/* The parent project's own library: an archive, unless the parent says otherwise. */
int mine_answer(void);
int mine_answer(void) {
  return 42;
}
