"""Headless Chromium driven through its WebDriver (Debian's chromium,
chromium-driver and python3-selenium), for tests of pages served through
the device's ingress.

    with Browser() as b:
        b.login("http://127.0.0.1:8080", "admin", PASSWORD, "/admin/console")
        b.text()                        # the page's text
        b.fetch("/admin/keys")          # (status, body) of a fetch() made by the page

HTTP basic authentication in Chromium, as found with the device's ingress:
a page loaded from a URL with credentials in it (http://user:pass@host/p)
is authenticated, and its base URL keeps those credentials, so fetch()
refuses every relative URL ("Request cannot be constructed from a URL that
includes credentials").  Requests to credential-less URLs of the same
origin are authenticated from the browser's cache, hence login().  A 401
answer to an authenticated request (the key service's "not an
administrator") drops the cached credentials: the next request of that
browser gets the ingress's challenge, which headless Chromium cannot answer
(the fetch waits until SCRIPT_TIMEOUT).

Chromium runs as root here, so without its sandbox, and with nothing that
reaches beyond the pages it is sent to (no background networking, updates,
sync or QUIC).  Its profile is a new empty directory, removed at the end.

Every wait is bounded: the driver's start, each page load and each script.
The browser and its driver always end: at close(), or when start-up fails
half-way.
"""

import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.remote.remote_connection import RemoteConnection

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync")
PAGE_TIMEOUT = 30    # seconds for one page load
SCRIPT_TIMEOUT = 30  # seconds for one asynchronous script (a fetch)
# Seconds for any one command to the driver, the browser's start included;
# selenium's own default is to wait for ever.  (A setting of the process.)
COMMAND_TIMEOUT = 90

# Runs in the page: fetch() with the page's own defaults (same-origin
# credentials), then hands [status, body text] back; [0, error] when the
# request itself fails.
_FETCH = """
const [url, method, body, done] = arguments;
fetch(url, {method: method, body: body})
  .then(r => r.text().then(t => done([r.status, t])))
  .catch(e => done([0, String(e)]));
"""


class Browser:
    def __init__(self):
        self._profile = tempfile.mkdtemp(prefix="tandrel-chromium.")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in FLAGS:
            options.add_argument(flag)
        options.add_argument(f"--user-data-dir={self._profile}")
        RemoteConnection.set_timeout(COMMAND_TIMEOUT)
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
            self.driver.set_page_load_timeout(PAGE_TIMEOUT)
            self.driver.set_script_timeout(SCRIPT_TIMEOUT)
        except BaseException:
            self.driver = None
            shutil.rmtree(self._profile, ignore_errors=True)
            raise

    def get(self, url):
        self.driver.get(url)

    def login(self, origin, user, password, path="/"):
        """Loads origin + path as `user`: once with the credentials in the
        URL, which puts them in the browser's cache, then again without, so
        that the page's relative fetch() calls work and are authenticated.
        `origin`: "http://HOST:PORT"; user and password must be URL-safe."""
        scheme, sep, rest = origin.partition("://")
        self.driver.get(f"{scheme}{sep}{user}:{password}@{rest}{path}")
        self.driver.get(origin + path)

    def text(self):
        """The text of the page's body."""
        return self.driver.execute_script("return document.body ? document.body.innerText : ''")

    def url(self):
        return self.driver.current_url

    def fetch(self, url, method="GET", body=None):
        """(status, body text) of a fetch() made by the current page."""
        status, text = self.driver.execute_async_script(_FETCH, url, method, body)
        return status, text

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            finally:
                self.driver = None
                shutil.rmtree(self._profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
