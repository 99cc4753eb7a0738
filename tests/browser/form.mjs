// Loads the upload form of a running tillbrook in headless Chromium, chooses two files,
// submits the form and checks the reply text.
//
//   node form.mjs <base url> <file 1> <file 2> <expected reply file> <screenshot path>
//
// Exit status 0 when the page and the reply are as expected; the reasons otherwise on stderr.

import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [baseUrl, first, second, expectedFile, screenshot] = process.argv.slice(2);
if (!screenshot) {
  console.error('usage: node form.mjs <base url> <file 1> <file 2> <expected reply file> <screenshot path>');
  process.exit(2);
}
const expected = readFileSync(expectedFile, 'utf8');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--disable-quic'],
});
const failures = [];
try {
  const page = await browser.newPage();
  const response = await page.goto(baseUrl + '/');
  if (response.status() !== 200) failures.push(`GET / answered ${response.status()}`);
  if (response.headers()['content-type'] !== 'text/html; charset=utf-8') {
    failures.push(`GET / content type ${response.headers()['content-type']}`);
  }
  if ((await page.title()) !== 'Upload something!') failures.push(`title ${await page.title()}`);
  const label = (await page.locator('label').innerText()).trim();
  if (label !== 'Upload file:') failures.push(`label ${JSON.stringify(label)}`);
  const button = await page.locator('input[type=submit]').getAttribute('value');
  if (button !== 'Upload files') failures.push(`button ${button}`);
  await page.screenshot({ path: screenshot });

  await page.locator('input[type=file][name=file]').setInputFiles([first, second]);
  const [reply] = await Promise.all([
    page.waitForNavigation(),
    page.locator('input[type=submit]').click(),
  ]);
  if (reply.status() !== 200) failures.push(`POST / answered ${reply.status()}`);
  if (reply.headers()['content-type'] !== 'text/plain; charset=utf-8') {
    failures.push(`POST / content type ${reply.headers()['content-type']}`);
  }
  const text = await reply.text();
  if (text !== expected) failures.push(`reply ${JSON.stringify(text)} instead of ${JSON.stringify(expected)}`);
} catch (error) {
  failures.push(String(error));
} finally {
  await browser.close();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('form upload ok');
