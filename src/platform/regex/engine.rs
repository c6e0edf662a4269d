//! The C interface of the search engine (regex_engine.h): Rust's `regex` crate, whose matching
//! time grows linearly with the text, behind a few plain functions. Texts cross as pointer and
//! length; every object made here is freed here. Nothing the caller hands over is trusted: a
//! subject is checked as UTF-8 once when it is set, a start offset is bounded on every call, a
//! null pointer is refused, and a panic inside the crate is caught here and answered as
//! `TV_REGEX_FAULT`, so no unwinding reaches the C++ side.

use regex::{CaptureLocations, Error, Regex, RegexBuilder};
use regex_syntax::is_word_character;
use std::panic::{self, AssertUnwindSafe};
use std::slice;
use std::str;

pub const TV_REGEX_CASE_INSENSITIVE: u32 = 1;
pub const TV_REGEX_MULTI_LINE: u32 = 2;

pub const TV_REGEX_OK: i32 = 0;
pub const TV_REGEX_SYNTAX: i32 = 1;
pub const TV_REGEX_TOO_BIG: i32 = 2;
pub const TV_REGEX_NO_MATCH: i32 = 3;
pub const TV_REGEX_NOT_UTF8: i32 = 4;
pub const TV_REGEX_BAD_START: i32 = 5;
pub const TV_REGEX_BAD_ARGUMENT: i32 = 6;
pub const TV_REGEX_FAULT: i32 = 7;

pub struct TvRegex {
    regex: Regex,
}

/// One thread's searcher: a clone shares the compiled program and brings its own scratch
/// space, so threads never wait on each other for it.
pub struct TvMatcher {
    regex: Regex,
    locations: CaptureLocations,
}

/// The text searched, checked once when set so that each search from a new offset costs no
/// second pass over it. `None` after a refused text: every search then answers
/// `TV_REGEX_NOT_UTF8`. The caller keeps the bytes alive and unchanged until the next set.
pub struct TvSubject {
    text: Option<*const str>,
}

impl TvSubject {
    fn text(&self) -> Option<&str> {
        // Only `tv_subject_set` stores a text, and only one `str::from_utf8` accepted.
        self.text.map(|text| unsafe { &*text })
    }
}

/// The bytes at `data`, or `None` for a null pointer with a length.
unsafe fn bytes<'a>(data: *const u8, len: usize) -> Option<&'a [u8]> {
    if len == 0 {
        Some(&[])
    } else if data.is_null() {
        None
    } else {
        Some(slice::from_raw_parts(data, len))
    }
}

/// Runs `body`, answering `fallback` if it panics. The payload is dropped under a guard too,
/// since its own drop may panic.
fn guarded<T>(fallback: T, body: impl FnOnce() -> T) -> T {
    match panic::catch_unwind(AssertUnwindSafe(body)) {
        Ok(value) => value,
        Err(payload) => {
            let _ = panic::catch_unwind(AssertUnwindSafe(move || drop(payload)));
            fallback
        }
    }
}

/// The subject's text and a start offset within it, or the code that refuses them.
fn text_from<'a>(subject: &'a TvSubject, start: usize) -> Result<&'a str, i32> {
    let text = subject.text().ok_or(TV_REGEX_NOT_UTF8)?;
    // False past the end as well as inside a character.
    if text.is_char_boundary(start) {
        Ok(text)
    } else {
        Err(TV_REGEX_BAD_START)
    }
}

unsafe fn hand_over(message: String, out: *mut *mut u8, out_len: *mut usize) {
    let boxed = message.into_bytes().into_boxed_slice();
    *out_len = boxed.len();
    *out = Box::into_raw(boxed) as *mut u8;
}

/// # Safety
/// `pattern` points at `len` bytes (or is null with `len` 0); `out`, `message` and
/// `message_len` are writable or null (then `TV_REGEX_BAD_ARGUMENT`).
#[no_mangle]
pub unsafe extern "C" fn tv_regex_compile(
    pattern: *const u8,
    len: usize,
    flags: u32,
    size_limit: usize,
    dfa_size_limit: usize,
    out: *mut *mut TvRegex,
    message: *mut *mut u8,
    message_len: *mut usize,
) -> i32 {
    if out.is_null() || message.is_null() || message_len.is_null() {
        return TV_REGEX_BAD_ARGUMENT;
    }
    *out = std::ptr::null_mut();
    *message = std::ptr::null_mut();
    *message_len = 0;
    let pattern = match bytes(pattern, len) {
        Some(pattern) => pattern,
        None => return TV_REGEX_BAD_ARGUMENT,
    };
    guarded(TV_REGEX_FAULT, || {
        let pattern = match str::from_utf8(pattern) {
            Ok(pattern) => pattern,
            Err(error) => {
                hand_over(format!("pattern is not valid UTF-8: {}", error), message, message_len);
                return TV_REGEX_SYNTAX;
            }
        };
        let built = RegexBuilder::new(pattern)
            .case_insensitive(flags & TV_REGEX_CASE_INSENSITIVE != 0)
            .multi_line(flags & TV_REGEX_MULTI_LINE != 0)
            .unicode(true)
            .dot_matches_new_line(false)
            .size_limit(size_limit)
            .dfa_size_limit(dfa_size_limit)
            .build();
        match built {
            Ok(regex) => {
                *out = Box::into_raw(Box::new(TvRegex { regex }));
                TV_REGEX_OK
            }
            Err(Error::CompiledTooBig(_)) => TV_REGEX_TOO_BIG,
            Err(error) => {
                hand_over(error.to_string(), message, message_len);
                TV_REGEX_SYNTAX
            }
        }
    })
}

/// # Safety
/// `data` and `len` are what `tv_regex_compile` handed out, or null.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_message_free(data: *mut u8, len: usize) {
    if !data.is_null() {
        guarded((), || drop(Box::from_raw(slice::from_raw_parts_mut(data, len) as *mut [u8])));
    }
}

/// # Safety
/// `regex` came from `tv_regex_compile`, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_free(regex: *mut TvRegex) {
    if !regex.is_null() {
        guarded((), || drop(Box::from_raw(regex)));
    }
}

/// Groups including the whole match (group 0); 0 for a null regex.
///
/// # Safety
/// `regex` came from `tv_regex_compile`, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_group_count(regex: *const TvRegex) -> usize {
    match regex.as_ref() {
        Some(regex) => guarded(0, || regex.regex.captures_len()),
        None => 0,
    }
}

/// The number of the group with this name, or -1.
///
/// # Safety
/// `regex` came from `tv_regex_compile`, or is null; `name` points at `len` bytes.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_group_number(regex: *const TvRegex, name: *const u8, len: usize) -> isize {
    let (regex, name) = match (regex.as_ref(), bytes(name, len)) {
        (Some(regex), Some(name)) => (regex, name),
        _ => return -1,
    };
    guarded(-1, || {
        regex
            .regex
            .capture_names()
            .position(|candidate| candidate.map_or(false, |candidate| candidate.as_bytes() == name))
            .map_or(-1, |number| number as isize)
    })
}

/// Null for a null regex, or when the engine fails.
///
/// # Safety
/// `regex` came from `tv_regex_compile` and outlives the matcher, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_new(regex: *const TvRegex) -> *mut TvMatcher {
    match regex.as_ref() {
        Some(regex) => guarded(std::ptr::null_mut(), || {
            let regex = regex.regex.clone();
            let locations = regex.capture_locations();
            Box::into_raw(Box::new(TvMatcher { regex, locations }))
        }),
        None => std::ptr::null_mut(),
    }
}

/// # Safety
/// `matcher` came from `tv_matcher_new`, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_free(matcher: *mut TvMatcher) {
    if !matcher.is_null() {
        guarded((), || drop(Box::from_raw(matcher)));
    }
}

/// A subject holding the empty text.
#[no_mangle]
pub extern "C" fn tv_subject_new() -> *mut TvSubject {
    guarded(std::ptr::null_mut(), || Box::into_raw(Box::new(TvSubject { text: Some("" as *const str) })))
}

/// # Safety
/// `subject` came from `tv_subject_new`, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_subject_free(subject: *mut TvSubject) {
    if !subject.is_null() {
        guarded((), || drop(Box::from_raw(subject)));
    }
}

/// `TV_REGEX_OK`, or `TV_REGEX_NOT_UTF8` (the subject then holds no text until set again).
///
/// # Safety
/// `subject` came from `tv_subject_new`, or is null; `data` points at `len` bytes that stay
/// unchanged while the subject holds them.
#[no_mangle]
pub unsafe extern "C" fn tv_subject_set(subject: *mut TvSubject, data: *const u8, len: usize) -> i32 {
    let subject = match subject.as_mut() {
        Some(subject) => subject,
        None => return TV_REGEX_BAD_ARGUMENT,
    };
    subject.text = None;
    let data = match bytes(data, len) {
        Some(data) => data,
        None => return TV_REGEX_BAD_ARGUMENT,
    };
    guarded(TV_REGEX_FAULT, || match str::from_utf8(data) {
        Ok(text) => {
            subject.text = Some(text as *const str);
            TV_REGEX_OK
        }
        Err(_) => TV_REGEX_NOT_UTF8,
    })
}

/// The leftmost-first match that starts at `start` or later; the whole text is seen, so "^",
/// "$" and "\b" judge by the characters around `start`. `TV_REGEX_OK` with the match's byte
/// range, `TV_REGEX_NO_MATCH`, or the code that refuses the arguments.
///
/// # Safety
/// `matcher` came from `tv_matcher_new` and `subject` from `tv_subject_new`, or either is null;
/// `match_start` and `match_end` are writable or null.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_find_at(
    matcher: *mut TvMatcher,
    subject: *const TvSubject,
    start: usize,
    match_start: *mut usize,
    match_end: *mut usize,
) -> i32 {
    let (matcher, subject) = match (matcher.as_ref(), subject.as_ref()) {
        (Some(matcher), Some(subject)) if !match_start.is_null() && !match_end.is_null() => (matcher, subject),
        _ => return TV_REGEX_BAD_ARGUMENT,
    };
    let text = match text_from(subject, start) {
        Ok(text) => text,
        Err(code) => return code,
    };
    guarded(TV_REGEX_FAULT, || match matcher.regex.find_at(text, start) {
        Some(found) => {
            *match_start = found.start();
            *match_end = found.end();
            TV_REGEX_OK
        }
        None => TV_REGEX_NO_MATCH,
    })
}

/// As `tv_matcher_find_at`, keeping the groups for `tv_matcher_group` in place of the range.
///
/// # Safety
/// As for `tv_matcher_find_at`.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_captures_at(
    matcher: *mut TvMatcher,
    subject: *const TvSubject,
    start: usize,
) -> i32 {
    let (matcher, subject) = match (matcher.as_mut(), subject.as_ref()) {
        (Some(matcher), Some(subject)) => (matcher, subject),
        _ => return TV_REGEX_BAD_ARGUMENT,
    };
    let text = match text_from(subject, start) {
        Ok(text) => text,
        Err(code) => return code,
    };
    guarded(TV_REGEX_FAULT, || {
        match matcher.regex.captures_read_at(&mut matcher.locations, text, start) {
            Some(_) => TV_REGEX_OK,
            None => TV_REGEX_NO_MATCH,
        }
    })
}

/// The byte range of group `number` of the last captures, or false when it took no part.
///
/// # Safety
/// `matcher` came from `tv_matcher_new`, or is null; `group_start` and `group_end` are
/// writable or null.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_group(
    matcher: *const TvMatcher,
    number: usize,
    group_start: *mut usize,
    group_end: *mut usize,
) -> bool {
    let matcher = match matcher.as_ref() {
        Some(matcher) if !group_start.is_null() && !group_end.is_null() => matcher,
        _ => return false,
    };
    guarded(false, || match matcher.locations.get(number) {
        Some((start, end)) => {
            *group_start = start;
            *group_end = end;
            true
        }
        None => false,
    })
}

/// Whether "\b" holds at byte `at` of the subject's text: a word character on one side only,
/// by the engine's own Unicode definition of one. False where `at` is no character boundary
/// of the text, or the subject holds none.
///
/// # Safety
/// `subject` came from `tv_subject_new`, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_subject_word_boundary(subject: *const TvSubject, at: usize) -> bool {
    let text = match subject.as_ref().map(|subject| text_from(subject, at)) {
        Some(Ok(text)) => text,
        _ => return false,
    };
    guarded(false, || {
        let before = text[..at].chars().next_back();
        let after = text[at..].chars().next();
        before.map_or(false, is_word_character) != after.map_or(false, is_word_character)
    })
}
