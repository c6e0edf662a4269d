//! The C interface of the search engine (regex_engine.h): Rust's `regex` crate, whose matching
//! time grows linearly with the text, behind a few plain functions. Texts cross as pointer and
//! length; every object made here is freed here.

use regex::{CaptureLocations, Error, Regex, RegexBuilder};
use regex_syntax::is_word_character;
use std::slice;
use std::str;

pub const TV_REGEX_CASE_INSENSITIVE: u32 = 1;
pub const TV_REGEX_MULTI_LINE: u32 = 2;

pub const TV_REGEX_OK: i32 = 0;
pub const TV_REGEX_SYNTAX: i32 = 1;
pub const TV_REGEX_TOO_BIG: i32 = 2;

pub struct TvRegex {
    regex: Regex,
}

/// One thread's searcher: a clone shares the compiled program and brings its own scratch
/// space, so threads never wait on each other for it.
pub struct TvMatcher {
    regex: Regex,
    locations: CaptureLocations,
}

unsafe fn bytes<'a>(data: *const u8, len: usize) -> &'a [u8] {
    if len == 0 {
        &[]
    } else {
        slice::from_raw_parts(data, len)
    }
}

// The caller hands over valid UTF-8 only (regex_engine.h says so).
unsafe fn text<'a>(data: *const u8, len: usize) -> &'a str {
    str::from_utf8_unchecked(bytes(data, len))
}

fn hand_over(message: String, out: *mut *mut u8, out_len: *mut usize) {
    let boxed = message.into_bytes().into_boxed_slice();
    unsafe {
        *out_len = boxed.len();
        *out = Box::into_raw(boxed) as *mut u8;
    }
}

/// # Safety
/// `pattern` points at `len` bytes; `out`, `message` and `message_len` are writable.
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
    *out = std::ptr::null_mut();
    *message = std::ptr::null_mut();
    *message_len = 0;
    let pattern = match str::from_utf8(bytes(pattern, len)) {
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
}

/// # Safety
/// `data` and `len` are what `tv_regex_compile` handed out, or null.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_message_free(data: *mut u8, len: usize) {
    if !data.is_null() {
        drop(Box::from_raw(slice::from_raw_parts_mut(data, len) as *mut [u8]));
    }
}

/// # Safety
/// `regex` came from `tv_regex_compile`, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_free(regex: *mut TvRegex) {
    if !regex.is_null() {
        drop(Box::from_raw(regex));
    }
}

/// Groups including the whole match (group 0).
///
/// # Safety
/// `regex` came from `tv_regex_compile`.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_group_count(regex: *const TvRegex) -> usize {
    (*regex).regex.captures_len()
}

/// The number of the group with this name, or -1.
///
/// # Safety
/// `regex` came from `tv_regex_compile`; `name` points at `len` bytes.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_group_number(regex: *const TvRegex, name: *const u8, len: usize) -> isize {
    let name = bytes(name, len);
    (*regex)
        .regex
        .capture_names()
        .position(|candidate| candidate.map_or(false, |candidate| candidate.as_bytes() == name))
        .map_or(-1, |number| number as isize)
}

/// # Safety
/// `regex` came from `tv_regex_compile` and outlives the matcher.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_new(regex: *const TvRegex) -> *mut TvMatcher {
    let regex = (*regex).regex.clone();
    let locations = regex.capture_locations();
    Box::into_raw(Box::new(TvMatcher { regex, locations }))
}

/// # Safety
/// `matcher` came from `tv_matcher_new`, or is null.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_free(matcher: *mut TvMatcher) {
    if !matcher.is_null() {
        drop(Box::from_raw(matcher));
    }
}

/// The leftmost-first match that starts at `start` or later; the whole text is seen, so "^",
/// "$" and "\b" judge by the characters around `start`.
///
/// # Safety
/// `matcher` came from `tv_matcher_new`; `data` holds `len` bytes of valid UTF-8; `start` is at
/// most `len` and on a character boundary; `match_start` and `match_end` are writable.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_find_at(
    matcher: *mut TvMatcher,
    data: *const u8,
    len: usize,
    start: usize,
    match_start: *mut usize,
    match_end: *mut usize,
) -> bool {
    match (*matcher).regex.find_at(text(data, len), start) {
        Some(found) => {
            *match_start = found.start();
            *match_end = found.end();
            true
        }
        None => false,
    }
}

/// As `tv_matcher_find_at`, keeping the groups for `tv_matcher_group`.
///
/// # Safety
/// As for `tv_matcher_find_at`.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_captures_at(
    matcher: *mut TvMatcher,
    data: *const u8,
    len: usize,
    start: usize,
) -> bool {
    let matcher = &mut *matcher;
    matcher.regex.captures_read_at(&mut matcher.locations, text(data, len), start).is_some()
}

/// The byte range of group `number` of the last captures, or false when it took no part.
///
/// # Safety
/// `matcher` came from `tv_matcher_new`; `group_start` and `group_end` are writable.
#[no_mangle]
pub unsafe extern "C" fn tv_matcher_group(
    matcher: *const TvMatcher,
    number: usize,
    group_start: *mut usize,
    group_end: *mut usize,
) -> bool {
    match (*matcher).locations.get(number) {
        Some((start, end)) => {
            *group_start = start;
            *group_end = end;
            true
        }
        None => false,
    }
}

/// Whether "\b" holds at `at`: a word character on one side only, by the engine's own
/// Unicode definition of one.
///
/// # Safety
/// `data` holds `len` bytes of valid UTF-8.
#[no_mangle]
pub unsafe extern "C" fn tv_regex_word_boundary(data: *const u8, len: usize, at: usize) -> bool {
    let text = text(data, len);
    let before = text.get(..at).and_then(|head| head.chars().next_back());
    let after = text.get(at..).and_then(|tail| tail.chars().next());
    before.map_or(false, is_word_character) != after.map_or(false, is_word_character)
}
