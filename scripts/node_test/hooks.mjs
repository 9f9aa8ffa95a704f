// Module resolution hook: node:test, imported from anywhere but limit.mjs
// itself, is limit.mjs.
const limit = new URL('./limit.mjs', import.meta.url).href;

export async function resolve(specifier, context, next) {
  if ((specifier === 'node:test' || specifier === 'test') && context.parentURL !== limit) {
    return { url: limit, shortCircuit: true };
  }
  return next(specifier, context);
}
