"""The content security policy the shell serves the page under.

Kept small and free of test machinery so that the shell's C++ asset serving
can mirror it step by step:

1. The base policy: six directives in a fixed order, each name followed by its
   sources, joined by single spaces, directives joined by "; ".
2. At build time: one 'sha256-...' source per inline script of the page (over
   the element's text exactly as stored) and one per script asset that every
   page may load (the QR-code script); no style hashes.
3. Per request of an HTML asset: every occurrence of a directive's nonce
   placeholder in the page becomes a fresh random unsigned 64-bit decimal
   number; a directive that got nonces or hashes gains 'self' (when missing),
   then one 'nonce-N' per occurrence in order, then its hashes in list order.
"""

import base64
import hashlib
import re
import secrets

LOCAL_SERVER = "http://127.0.0.1:8765"
SCRIPT_NONCE_PLACEHOLDER = "__PAGORA_SCRIPT_NONCE__"
STYLE_NONCE_PLACEHOLDER = "__PAGORA_STYLE_NONCE__"

_INLINE_SCRIPT = re.compile(r"<script(?:\s[^>]*)?>(.*?)</script\s*>", re.S | re.I)


def base_policy(bridge_origin=None):
    """The configured directives, in order, as (name, [sources]) pairs.

    bridge_origin is the web view's page-to-shell channel origin, if the host
    has one; the page never uses it.
    """
    bridge = ["ipc:", bridge_origin] if bridge_origin else ["ipc:"]
    return [
        ("default-src", ["'self'"] + bridge),
        ("connect-src", ["'self'"] + bridge + [LOCAL_SERVER]),
        ("script-src", ["'self'", "'unsafe-inline'"]),
        ("style-src", ["'self'", "'unsafe-inline'"]),
        ("img-src", ["'self'", "data:", "blob:", LOCAL_SERVER]),
        ("font-src", ["'self'", "data:"]),
    ]


def policy_text(directives):
    return "; ".join(" ".join([name] + sources) for name, sources in directives)


def policy_hash(data):
    """A CSP hash source: 'sha256-' + padded standard Base64 of the digest."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def inline_script_hashes(page_text):
    """Hashes of the page's inline scripts, in document order."""
    return [policy_hash(m.group(1)) for m in _INLINE_SCRIPT.finditer(page_text)]


def _fill_nonces(text, placeholder):
    nonces = []

    def fresh(_):
        nonces.append(str(secrets.randbits(64)))
        return nonces[-1]

    return re.sub(re.escape(placeholder), fresh, text), nonces


def serve_html(page_text, script_hashes, style_hashes=(), bridge_origin=None):
    """Returns (page text as served, Content-Security-Policy header value).

    script_hashes: the global script hashes followed by the page's own.
    """
    directives = [(name, list(sources)) for name, sources in base_policy(bridge_origin)]
    text = page_text
    for directive, placeholder, hashes in (("script-src", SCRIPT_NONCE_PLACEHOLDER, list(script_hashes)),
                                           ("style-src", STYLE_NONCE_PLACEHOLDER, list(style_hashes))):
        text, nonces = _fill_nonces(text, placeholder)
        if not nonces and not hashes:
            continue
        sources = next(s for name, s in directives if name == directive)
        if "'self'" not in sources:
            sources.append("'self'")
        sources.extend("'nonce-%s'" % n for n in nonces)
        sources.extend(hashes)
    return text, policy_text(directives)
