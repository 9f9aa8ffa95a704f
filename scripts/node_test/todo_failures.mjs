// A second reporter of the run (scripts/node_test.sh): the name of each test
// marked `todo` that failed, one a line (the file is the run's one file; the
// place node gives is limit.mjs's, which made the test). Node counts such a
// test as no failure and ends the run with 0; the script fails the run on
// any line here, so no failure passes because of a mark.
export default async function* todoFailures(source) {
  for await (const event of source) {
    if (event.type !== 'test:fail') continue;
    const { todo, name } = event.data;
    if (todo === undefined || todo === false) continue;
    yield `${name}\n`;
  }
}
